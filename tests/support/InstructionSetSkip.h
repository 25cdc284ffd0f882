#pragma once

// Skips the running test (or, from SetUp, the whole parameterised case) when the
// instruction set `set` cannot run here: the processor lacks it, or the build has no code
// for it. A wide path that cannot run is skipped, never passed, so the summary shows it.
//
// A macro because GTEST_SKIP returns from the function that holds it. The empty branch
// keeps a following `else` from binding to the macro's `if`, and lets a caller stream more
// detail into the message.

#include "signal/CpuFeatures.h"

#include <gtest/gtest.h>

#define TOVEL_SKIP_WITHOUT_INSTRUCTION_SET(set)                                                                     \
    if (::tovel::instructionSetSupported(set))                                                                      \
    {                                                                                                               \
    }                                                                                                               \
    else                                                                                                            \
        GTEST_SKIP() << "this processor or build lacks the instruction set"
