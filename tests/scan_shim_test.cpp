// SPDX-License-Identifier: MIT
// Scans whose USB calls a shim in this executable steers: libusb_submit_transfer
// and libusb_cancel_transfer defined here take the library's calls (and
// libusb's own) and pass them on to libusb, unless a test hooks the scan's
// reads: a re-arm held until the device's buffer is full, or cancels that do
// nothing.
#include <KD_USB2.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "busy_threads.h"
#include "kdsim.h"
#include "lib_bus_fixture.h"
#include "scan_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr double kTopRate = 307200.0;

template <class F>
F realCall(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) std::abort();
    return reinterpret_cast<F>(f);
}

bool isScanRead(const libusb_transfer *t)
{
    return t->callback == scanReadCallback;
}

// Called on the scan thread before each submission of a scan read.
std::function<void()> g_beforeScanRead;
std::atomic<bool> g_scanReadCancelsDoNothing{false};
std::atomic<unsigned> g_cancelsSwallowed{0};

}  // namespace

extern "C" int libusb_submit_transfer(libusb_transfer *t)
{
    static const auto real = realCall<int (*)(libusb_transfer *)>("libusb_submit_transfer");
    if (isScanRead(t) && g_beforeScanRead) g_beforeScanRead();
    return real(t);
}

extern "C" int libusb_cancel_transfer(libusb_transfer *t)
{
    static const auto real = realCall<int (*)(libusb_transfer *)>("libusb_cancel_transfer");
    if (isScanRead(t) && g_scanReadCancelsDoNothing) {
        ++g_cancelsSwallowed;
        return 0;
    }
    return real(t);
}

namespace {

class ScanShim : public kdtest::ScanFixture {
protected:
    void TearDown() override
    {
        g_beforeScanRead = nullptr;
        g_scanReadCancelsDoNothing = false;
    }
};

// The end-scan command finds the device's buffer full: the scan's first re-arm
// is held until the device holds `records` records, and the host takes
// nothing, so that the scan ends on the local overflow soon after. The drain
// to the echo is bounded by what the device can hold (not by a flat time), so
// the end is confirmed, also with every processor busy twice over.
struct BacklogCase {
    uint32_t deviceRecords;
    bool busyMachine;
    friend void PrintTo(const BacklogCase &c, std::ostream *os)
    {
        *os << c.deviceRecords << " records" << (c.busyMachine ? " on a busy machine" : "");
    }
};

class ScanBacklog : public ScanShim, public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(ScanBacklog, HostThatTakesNothingEndsConfirmed)
{
    const auto [records, busyMachine] = GetParam();
    kdsim::DeviceSpec deviceSpec;
    deviceSpec.fifo_packets = records;
    makeBus(deviceSpec);
    signOn(kTopRate);
    configure(1, false, 5000, 16);
    unsigned submissions = 0;
    bool filled = false;
    g_beforeScanRead = [&] {
        if (++submissions != KD_RING_SLOTS + 1) return;
        // Bounded by the device's rate: it fills its buffer in records / 30720 s.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!(filled = device().state().fifo_records >= records) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    };
    std::atomic<size_t> backlog{0};
    device().set_command_observer([&](const kdsim::LoggedCommand &c) {
        if (c.bytes[0] == CMD_END_SCAN) backlog = device().state().fifo_records;
    });
    {
        const kdtest::BusyThreads busy(busyMachine ? 2 * kdtest::availableProcessors() : 0);
        run([](uint32_t, uint32_t) { return 0u; });
    }
    g_beforeScanRead = nullptr;
    device().set_command_observer({});
    ASSERT_TRUE(filled) << "the device's buffer never filled";
    expectNormalEnd();
    EXPECT_EQ(scanStruct.fLocalBufferWrap, 1);
    EXPECT_GE(backlog.load(), records / 2) << "the end-scan command found the buffer full";
    expectScanWorks();
}

INSTANTIATE_TEST_SUITE_P(DeviceBuffers, ScanBacklog,
                         ::testing::Values(BacklogCase{4096, false}, BacklogCase{16384, false},
                                           BacklogCase{65536, false}, BacklogCase{65536, true}),
                         [](const auto &info) {
                             return "Records" + std::to_string(info.param.deviceRecords) +
                                    (info.param.busyMachine ? "BusyMachine" : "");
                         });

}  // namespace
