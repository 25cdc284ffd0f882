// The main of every test program: the tests run in the floating-point mode the shared
// library gives a host's loading thread (see FloatModes.h).

#include "support/FloatModes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    tovel::test::applyShippedFloatMode();
    return RUN_ALL_TESTS();
}
