// The host's check for dropped audio, on its own arithmetic: where the rule of tovel.h
// starts to bind, its exact edge, and counts past 32 bits.

#include "tovel-process/DeliveryRule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace tovel::tools
{
namespace
{

struct DeliveryRow
{
    const char* name;
    int64_t pushed;
    int64_t pulled;
    int64_t pending;
    int64_t latency;
    bool nothingDropped;

    friend std::ostream& operator<<(std::ostream& os, const DeliveryRow& row) { return os << row.name; }
};

constexpr int64_t kLongStream = int64_t{3} << 32;

constexpr DeliveryRow kDeliveryRows[] = {
    {"nothing_pushed", 0, 0, 0, 1024, true},
    {"within_the_latency_nothing_is_owed", 1023, 0, 0, 1024, true},
    {"at_the_latency_one_sample_is_owed", 1024, 0, 0, 1024, false},
    {"at_the_latency_one_sample_pending", 1024, 0, 1, 1024, true},
    {"edge_met_by_pending_alone", 48000, 0, 46977, 1024, true},
    {"one_short_by_pending_alone", 48000, 0, 46976, 1024, false},
    {"edge_met_by_pulled_and_pending", 48000, 40000, 6977, 1024, true},
    {"one_short_by_pulled_and_pending", 48000, 40000, 6976, 1024, false},
    {"everything_out", 48000, 48000, 0, 1024, true},
    {"a_dropped_block_of_4800", 48000, 40000, 6977 - 4800, 1024, false},
    {"latency_of_one_owes_every_sample", 100, 60, 40, 1, true},
    {"latency_of_one_one_short", 100, 60, 39, 1, false},
    {"past_32_bits_edge_met", kLongStream, kLongStream - 2048, 1025, 1024, true},
    {"past_32_bits_one_short", kLongStream, kLongStream - 2048, 1024, 1024, false},
};

TEST(DeliveryRule, HoldsExactlyWhenPulledAndPendingReachThePushedLessTheLatency)
{
    for (const DeliveryRow& row : kDeliveryRows)
    {
        SCOPED_TRACE(row);
        EXPECT_EQ(nothingDropped(row.pushed, row.pulled, row.pending, row.latency), row.nothingDropped);
    }
}

} // namespace
} // namespace tovel::tools
