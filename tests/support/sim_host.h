// SPDX-License-Identifier: MIT
// A plain libusb host for the simulator's own tests: the bus and a libusb
// context of the test's own (each test case runs in a fresh process).
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kdsim.h"

namespace kdtest {

using Bytes = std::vector<uint8_t>;
using Packet = std::array<uint8_t, kdsim::kRecordSize>;

// The first three bytes of a command with its check byte.
inline Bytes command(uint8_t code, uint8_t arg = 0)
{
    return {code, arg, static_cast<uint8_t>(code + arg)};
}
inline Bytes rateCommand(uint16_t divider, uint8_t high = 0)
{
    return {0x84, static_cast<uint8_t>(divider), static_cast<uint8_t>(0x80 | divider >> 8), high, 0x22};
}

struct Sample {
    uint32_t value;
    uint8_t tag;  // the whole tag byte (0 for 3-byte samples)
};
// The scan stream: data bytes 30 down to 1 of each packet, samples running on.
std::vector<Sample> decode(const std::vector<Packet> &packets, bool tagged);

// What a ring of asynchronous bulk reads brought in.
struct StreamResult {
    std::vector<Packet> packets;
    std::vector<int> readLengths;     // actual length of every completed read
    std::vector<int> failedStatuses;  // libusb_transfer_status of every read that failed
    std::vector<int> resubmitErrors;  // every failed libusb_submit_transfer
};

struct Transfer {
    int status = 0;  // libusb status
    Bytes bytes;     // what arrived
};

class SimHost : public ::testing::Test {
protected:
    void TearDown() override;

    // Creates the bus and opens the device at `openIndex` in bus order.
    void start(std::vector<kdsim::DeviceSpec> devices = {kdsim::familyDevice()}, double clockScale = 1.0,
               std::size_t openIndex = 0);
    kdsim::DeviceModel &device(std::size_t index = 0) { return bus_->device(index); }

    // The first bytes of a command; the rest of the 8 are zero.
    int send(Bytes command, unsigned timeoutMs = 1000);
    Transfer read(std::size_t length = kdsim::kRecordSize, unsigned timeoutMs = 1000);
    Transfer bulkRead(std::size_t length, unsigned timeoutMs = 1000);
    Transfer exchange(Bytes command, unsigned timeoutMs = 1000);  // send, then read one reply
    void closeHandle();
    // Keeps `reads` bulk reads of `packetsPerRead` packets in flight until
    // `wanted` packets arrived or a read failed; `afterRead` sees the count so far.
    StreamResult stream(std::size_t wanted, int reads = 10, int packetsPerRead = 64,
                        const std::function<void(std::size_t)> &afterRead = {});

    std::unique_ptr<kdsim::Bus> bus_;
    libusb_context *ctx_ = nullptr;
    libusb_device_handle *handle_ = nullptr;
};

// Milliseconds spent in `f`.
template <typename F>
double elapsedMs(F &&f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace kdtest
