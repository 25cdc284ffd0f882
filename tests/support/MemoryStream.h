/*
 * Serves test fixtures from memory: MemoryInputStream owns the bytes and a read position that read
 * advances and setPosition moves, and makeStream wraps one in a shared pointer.
 */
#pragma once

// An input stream over bytes held in memory, for fixtures built in the test.

#include "signal/Streams.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tovel::test
{

class MemoryInputStream : public InputStream
{
public:
    explicit MemoryInputStream(std::vector<uint8_t> content) : bytes(std::move(content)) {}

    int32_t read(void* dst, int32_t count) override
    {
        if (count <= 0)
            return 0;
        const int64_t available = static_cast<int64_t>(bytes.size()) - position;
        // Clamps to what remains after the position. For example, 10 bytes at position 8 with
        // count 4 gives n = 2, and a position past the end gives 0.
        const int32_t n = static_cast<int32_t>(std::clamp<int64_t>(available, 0, count));
        if (n > 0)
            std::memcpy(dst, bytes.data() + position, static_cast<size_t>(n));
        position += n;
        return n;
    }
    bool setPosition(int64_t newPosition) override
    {
        if (newPosition < 0)
            return false;
        // A position beyond the end is accepted, and reads there return 0.
        position = newPosition;
        return true;
    }
    int64_t getPosition() override { return position; }
    int64_t getTotalLength() override { return static_cast<int64_t>(bytes.size()); }

private:
    std::vector<uint8_t> bytes;
    int64_t position = 0;
};

inline std::shared_ptr<BinaryInputStream> makeStream(std::vector<uint8_t> bytes)
{
    return std::make_shared<MemoryInputStream>(std::move(bytes));
}

} // namespace tovel::test
