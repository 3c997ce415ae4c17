// SPDX-License-Identifier: MIT
// Shared by the library suites that run on the simulated bus: the bus itself,
// the command log as hex text, what a call printed, how long it took, and the
// descriptor dump the library prints for a simulated device.
#pragma once

#include <KD_USB2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kdsim.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kdtest {

using Command = std::array<uint8_t, 8>;

// "84 32 81 00 22 00 00 00": the format of the simulator's --log lines.
inline std::string hex(const uint8_t *bytes, std::size_t n)
{
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        s += b;
    }
    return s;
}

inline kdsim::DeviceSpec family(uint16_t number, kdsim::Faults faults = {})
{
    kdsim::DeviceSpec d;
    d.number = number;
    d.faults = std::move(faults);
    return d;
}

inline kdsim::DeviceSpec foreign()
{
    kdsim::DeviceSpec d;
    d.foreign = true;
    d.number = 0x0100;
    return d;
}

inline kdsim::WriteFault failWrites(uint8_t command, kdsim::WriteError error, unsigned count = 0)
{
    kdsim::WriteFault w;
    w.command = command;
    w.error = error;
    w.count = count;
    return w;
}

class LibBus : public ::testing::Test {
protected:
    void TearDown() override
    {
        closeDev();  // before the bus goes away
        if (!bus_) return;
        // No command ever carries anything in bytes 5 to 7.
        for (std::size_t i = 0; i < bus_->size(); ++i)
            for (const auto &c : bus_->device(i).commandLog())
                EXPECT_EQ(hex(c.bytes.data() + 5, 3), "00 00 00") << "device " << i << ": " << hex(c.bytes.data(), 8);
    }

    void makeBus(std::vector<kdsim::DeviceSpec> devices = {kdsim::DeviceSpec{}})
    {
        bus_ = std::make_unique<kdsim::Bus>(std::move(devices));
    }

    kdsim::DeviceModel &device(std::size_t index = 0) { return bus_->device(index); }

    // Every command the device received, in order.
    std::vector<std::string> sent(std::size_t index = 0)
    {
        std::vector<std::string> out;
        for (const auto &c : device(index).commandLog()) out.push_back(hex(c.bytes.data(), c.bytes.size()));
        return out;
    }

    void setFaults(kdsim::Faults f, std::size_t index = 0) { device(index).setFaults(f); }

    // Every command the device received, as bytes.
    std::vector<Command> commands(std::size_t index = 0)
    {
        std::vector<Command> out;
        for (const auto &c : device(index).commandLog()) out.push_back(c.bytes);
        return out;
    }

    // Byte 0 of every command received, in order.
    std::vector<uint8_t> codes(std::size_t index = 0)
    {
        std::vector<uint8_t> out;
        for (const auto &c : device(index).commandLog()) out.push_back(c.bytes[0]);
        return out;
    }

    std::unique_ptr<kdsim::Bus> bus_;
};

// A bus whose device numbered kNumber the library has opened and signed on
// to, with the log cleared so that a test sees only its own commands.
class SignedOnDevice : public LibBus {
protected:
    static constexpr uint16_t kNumber = 1;
    static constexpr double kRate = 1000.0;

    // The bus, in bus order; a fixture may put more devices on it.
    virtual std::vector<kdsim::DeviceSpec> devices() const { return {kdsim::DeviceSpec{}}; }

    void SetUp() override
    {
        makeBus(devices());
        const uint16_t number = kNumber;
        ASSERT_EQ(initUsbLib(&number, 0), 1);
        ASSERT_EQ(EX_SignOn(kNumber, 0, kRate), 1);
        for (std::size_t i = 0; i < bus_->size(); ++i) bus_->device(i).clearCommandLog();
    }
};

// What `f` wrote to standard output (the library prints with puts and printf).
template <class F>
std::string printedBy(F &&f)
{
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    std::forward<F>(f)();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// Seconds spent in `f`.
template <class F>
double secondsIn(F &&f)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::forward<F>(f)();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// bcdDevice of the device behind hDevice_global, -1 when none is open.
inline int openNumber()
{
    if (!hDevice_global) return -1;
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(libusb_get_device(hDevice_global), &d) != 0) return -2;
    return d.bcdDevice;
}

// The vendor line, as puts prints it.
inline std::string vendorLine()
{
    char line[64];
    std::snprintf(line, sizeof line, "\n*** got idVendor: 0x%x\n", static_cast<unsigned>(DEVICE_VENDOR_ID));
    return line;
}

// The descriptor dump of a simulated family device: USB 2.00, EP0 of 64 bytes,
// serial-number string index 3, one configuration.
inline std::string descriptorDump(uint16_t number)
{
    char dump[512];
    std::snprintf(dump, sizeof dump,
                  "\nDevice Descriptors: \n\tVendor ID : %x\n\tProduct ID : %x\n\tSerial Number : 3"
                  "\n\tSize of Device Descriptor : 18\n\tType of Descriptor : 1"
                  "\n\tUSB Specification Release Number : 512\n\tDevice Release Number : %u"
                  "\n\tDevice Class : 0\n\tDevice Sub-Class : 0\n\tDevice Protocol : 0"
                  "\n\tMax. Packet Size : 64\n\tNo. of Configuraions : 1\n",
                  static_cast<unsigned>(DEVICE_VENDOR_ID), static_cast<unsigned>(kdsim::kFamilyProductId),
                  static_cast<unsigned>(number));
    return dump;
}

// "got correct syscal return vals" and bytes 24 to 31 of an accepted rate
// echo for codes (bLow, bMid, 0x00), as the device sends it (byte 27 = 0x22).
inline std::string rateEchoDump(uint8_t bMid, uint8_t bLow)
{
    char dump[256];
    std::snprintf(dump, sizeof dump,
                  "got correct syscal return vals\ndataOut[24]: 0x1\ndataOut[25]: 0x2\ndataOut[26]: 0x3\n"
                  "dataOut[27]: 0x22\ndataOut[28]: 0x0\ndataOut[29]: 0x%x\ndataOut[30]: 0x%x\ndataOut[31]: 0x0\n\n",
                  bMid, bLow);
    return dump;
}

// Lines of `text` that start with `prefix`.
inline int linesStartingWith(const std::string &text, const std::string &prefix)
{
    int n = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, prefix.size(), prefix) == 0) ++n;
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return n;
}

// The pieces appear in `text` in this order.
inline ::testing::AssertionResult inOrder(const std::string &text, const std::vector<std::string> &pieces)
{
    std::size_t at = 0;
    for (const auto &p : pieces) {
        const std::size_t found = text.find(p, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing or out of order: \"" << p << "\" in:\n" << text;
        at = found + p.size();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kdtest
