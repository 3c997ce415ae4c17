// SPDX-License-Identifier: MIT
// A device that a host left sending unasked (a scan still streaming, a reply
// or an echo nobody read), for the suites of the open's quieting.
#pragma once

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>

#include "lib_bus_fixture.h"

namespace kdtest {

// Writes one command as a host does, straight to the device.
inline void writeRaw(std::initializer_list<uint8_t> bytes)
{
    unsigned char command[8] = {};
    std::copy(bytes.begin(), bytes.end(), command);
    int written = 0;
    ASSERT_EQ(libusb_bulk_transfer(hDevice_global, 0x02, command, sizeof command, &written, 2000), 0);
}

inline constexpr uint8_t kScanCode = 0xF0;

// Waits, bounded, for the device's buffer to fill (the stream a dead host left).
inline void waitForFullBuffer(kdsim::DeviceModel &device, std::size_t records)
{
    for (int i = 0; i < 6000 && device.state().fifoRecords < records; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(device.state().fifoRecords, records);
}

// What a host left behind on a signed-on device whose outputs read 6 and
// whose DAC is at 2.5 V.
struct Leftover {
    const char *name;
    std::size_t fifoPackets;
    double rate;
    bool stream;  // a scan still streaming; else a reply nobody read
    bool fullBuffer;
    kdsim::Faults faults;  // when it is opened again
    int endScansReceived;
    bool staleEcho = false;  // the reply nobody read is the echo of an end-scan command
};

inline void PrintTo(const Leftover &l, std::ostream *os)
{
    *os << l.name;
}

inline kdsim::Faults failEndScanWrites(unsigned count)
{
    kdsim::Faults f;
    f.writeErrors.push_back(failWrites(0x8A, kdsim::WriteError::stall, count));
    return f;
}

inline kdsim::Faults swallowReplies(unsigned count)
{
    kdsim::Faults f;
    f.noReply = count;
    return f;
}

class LeftBehind : public LibBus {
protected:
    // Signed on at `rate`, outputs 5 and DAC 2.5 V, then the outputs set to 6
    // behind the leftover, so that a stale reply (which still says 5) shows.
    void leaveBehind(const Leftover &l)
    {
        kdsim::DeviceSpec d = family(1);
        d.fifoPackets = l.fifoPackets;
        makeBus({d});
        ASSERT_EQ(KD_OpenDevice(1, 0, 0, 0), 1);
        ASSERT_EQ(EX_SignOn(1, 0, l.rate), 1);
        ASSERT_EQ(EX_SendDigout(1, 5), 1);
        ASSERT_EQ(EX_SendDAC(1, 2.5, 0), 1);
        unsigned char inputs = 0;
        ASSERT_EQ(EX_SendChan(1, 7, &inputs), 1);
        if (l.stream)
            writeRaw({kScanCode, 2, static_cast<uint8_t>(kScanCode + 2)});
        else if (l.staleEcho)
            writeRaw({CMD_END_SCAN, 0, CMD_END_SCAN});
        else
            writeRaw({CMD_GET_CONVERSION, 0, CMD_GET_CONVERSION});
        writeRaw({CMD_DIGOUT, 6, CMD_DIGOUT + 6});
        if (l.fullBuffer) waitForFullBuffer(device(), l.fifoPackets);
        // It has sent something unasked before the next open: a slow stream's
        // first packet comes within a tenth of a second (bounded at twenty).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (device().state().fifoRecords == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(device().state().fifoRecords, 0u);
    }

    int endScans()
    {
        const auto c = codes();
        return static_cast<int>(std::count(c.begin(), c.end(), CMD_END_SCAN));
    }

    std::string place()
    {
        KD_DeviceInfo d{};
        EXPECT_EQ(KD_ListDevices(&d, 1), 1);
        return "the device at bus " + std::to_string(d.bBus) + " address " + std::to_string(d.bAddress);
    }
};

}  // namespace kdtest
