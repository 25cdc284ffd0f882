#pragma once

// The two floating-point modes a thread can run the library in, for tests.
//
// Loading the shared library switches flush-to-zero and denormals-are-zero on for the
// loading thread (src/signal/LibraryInit.cpp). Test programs link the static core, where
// nothing refers to that load-time object, so every test program's main (TestMain.cpp)
// applies the same set-up function itself: tests run in the shipped mode unless they set
// another. A test whose expectation depends on the mode (subnormal values, bit-exact
// results that pass through them) runs under ScopedFloatMode in both.

#include "signal/VectorOps.h"

#include <limits>
#include <ostream>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define TOVEL_TEST_HAS_MXCSR 1
#else
#define TOVEL_TEST_HAS_MXCSR 0
#endif

namespace tovel::test
{

enum class FloatMode
{
    shipped, // flush-to-zero and denormals-are-zero on, as the loaded library sets them
    ieee     // subnormal operands and results kept, the processor's default
};

inline void PrintTo(FloatMode mode, std::ostream* os)
{
    *os << (mode == FloatMode::shipped ? "shipped" : "ieee");
}

inline constexpr FloatMode kFloatModes[] = {FloatMode::shipped, FloatMode::ieee};

// The library's own load-time set-up, applied to the calling thread.
inline void applyShippedFloatMode()
{
    initializeVectorLibrary();
}

// Whether this target has the two modes as separate switches (x86 with SSE); elsewhere
// both modes are the processor's default.
inline constexpr bool kFloatModesSwitchable = TOVEL_TEST_HAS_MXCSR != 0;

// True when the calling thread reads a subnormal operand as zero and flushes a subnormal
// result to zero.
inline bool denormalsFlushed()
{
    volatile float subnormal = std::numeric_limits<float>::denorm_min();
    volatile float one = 1.0f;
    volatile float smallestNormal = std::numeric_limits<float>::min();
    volatile float half = 0.5f;
    const float operand = subnormal * one;
    const float result = smallestNormal * half;
    return operand == 0.0f && result == 0.0f;
}

// Sets `mode` on the calling thread for its lifetime, then restores the thread's control
// word as it was.
class ScopedFloatMode
{
public:
    explicit ScopedFloatMode(FloatMode mode)
    {
#if TOVEL_TEST_HAS_MXCSR
        saved = _mm_getcsr();
#endif
        if (mode == FloatMode::shipped)
            applyShippedFloatMode();
        else
        {
            (void)setFlushToZero(0, nullptr);
            (void)setDenormalsAreZero(0);
        }
    }
    ~ScopedFloatMode()
    {
#if TOVEL_TEST_HAS_MXCSR
        _mm_setcsr(saved);
#endif
    }
    ScopedFloatMode(const ScopedFloatMode&) = delete;
    ScopedFloatMode& operator=(const ScopedFloatMode&) = delete;

private:
#if TOVEL_TEST_HAS_MXCSR
    unsigned int saved = 0;
#endif
};

} // namespace tovel::test
