// SPDX-License-Identifier: MIT
// The open's quieting on the scan clock, white-box: its 60 s cap, its time
// left and the bounds of its drains run on the clock that virtual-time tests
// replace, as the scan's own waits do. A device left streaming that hears
// CMD_END_SCAN but streams on at 100 Hz is opened with the clock running a
// thousand times fast (the cap passes while the first drain's read waits),
// and with it set far from the wall clock (the outcome is the real one: the
// quieting reads no other clock).
#include <chrono>
#include <string>

#include "scan_clock.h"
#include "support/left_behind.h"

namespace {

using kd::ScanClock;
using namespace std::chrono_literals;

// The virtual clock: real time from the moment it is set going, `speed`
// times as fast, `offset` away.
ScanClock::time_point g_start;
int g_speed = 1;
ScanClock::duration g_offset{};

ScanClock::time_point virtualNow()
{
    return g_start + g_speed * (ScanClock::now() - g_start) + g_offset;
}

struct VirtualClock {
    const char *name;
    int speed;
    ScanClock::duration offset;
    bool capText;  // the open fails on the cap, after the handshake's one command; else on the ignored end
};

void PrintTo(const VirtualClock &c, std::ostream *os)
{
    *os << c.name;
}

class QuietingClock : public kdtest::LeftBehind, public ::testing::WithParamInterface<VirtualClock> {
protected:
    void TearDown() override
    {
        kd::scanNow = ScanClock::now;
        LeftBehind::TearDown();
    }
};

TEST_P(QuietingClock, BoundsTheQuietingOnTheScanClock)
{
    const VirtualClock &c = GetParam();
    leaveBehind(kdtest::Leftover{"", 4096, 100, true, false, {}, 0});
    kdsim::Faults f;
    f.ignoreEndScan = true;
    setFaults(f);
    device().clearCommandLog();
    const std::string where = place();
    g_speed = c.speed;
    g_offset = c.offset;
    g_start = ScanClock::now();
    kd::scanNow = virtualNow;
    AllowPrintf(1);
    const std::string printed = kdtest::printedBy([] { EXPECT_EQ(KD_OpenDevice(1, 0, 0, 1), 0); });
    AllowPrintf(0);
    kd::scanNow = ScanClock::now;
    if (c.capText) {
        EXPECT_EQ(printed, "KD_OpenDevice: " + where +
                               " sends unasked and could not be quieted: it did not fall silent within 60 s "
                               "(LIBUSB_ERROR_TIMEOUT); it is not opened\n");
        EXPECT_EQ(endScans(), 1) << "the cap comes before the second command";
    } else {
        EXPECT_EQ(printed, "KD_OpenDevice: device 1 keeps streaming and ignores the end-scan command; unplug it or "
                           "power it off\n");
        EXPECT_EQ(endScans(), 2);
    }
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(hDevice_global, nullptr);
    EXPECT_TRUE(device().state().scanning) << "the fault kept it streaming";
}

INSTANTIATE_TEST_SUITE_P(Clocks, QuietingClock,
                         ::testing::Values(
                             // Its first drain read waits 300 ms, 300 virtual seconds: past the cap.
                             VirtualClock{"ThousandTimesFast", 1000, {}, true},
                             // A deadline or a time left taken on the wall clock would meet the cap at once.
                             VirtualClock{"FarAhead", 1, 1000h, false}, VirtualClock{"FarBehind", 1, -1000h, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
