// SPDX-License-Identifier: MIT
// Shared main of the test suites. A timer slack of 1 ns halves the ioctl
// round trip to the simulated device (the default is 50 us per sleep).
#include <gtest/gtest.h>
#include <sys/prctl.h>

int main(int argc, char **argv)
{
    prctl(PR_SET_TIMERSLACK, 1UL);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
