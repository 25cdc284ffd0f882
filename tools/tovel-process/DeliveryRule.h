#pragma once

#include <cstdint>

namespace tovel::tools
{

// The host's check that a processor dropped nothing (include/tovel.h). With T samples per
// channel pushed since creation, P pulled since then, `pending` waiting and L the latency
// of tovelGetProcessorInfo, every push the library processed leaves
//
//   P + pending >= T - L + 1   whenever T >= L.
//
// A push that the library dropped because memory ran out inside it breaks this within at
// most one hop of further input, and it stays broken until a reset; tovelAddAudio returns
// nothing, so checking after every push is how a host learns of the loss. 64-bit counts:
// a stream may run far past 2^31 samples.
constexpr bool nothingDropped(int64_t pushed, int64_t pulled, int64_t pending, int64_t latency)
{
    return pushed < latency || pulled + pending >= pushed - latency + 1;
}

} // namespace tovel::tools
