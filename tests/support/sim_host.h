// A plain libusb host for the simulator's own tests: the bus and a libusb
// context of the test's own (each test case runs in a fresh process).
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "kdsim.h"

namespace kdtest {

using Bytes = std::vector<uint8_t>;

struct Transfer {
  int status = 0;  // libusb status
  Bytes bytes;     // what arrived
};

class SimHost : public ::testing::Test {
 protected:
  void TearDown() override;

  // Creates the bus and opens the device at `open_index` in bus order.
  void start(std::vector<kdsim::DeviceSpec> devices = {kdsim::family_device()},
             double clock_scale = 1.0, std::size_t open_index = 0);
  kdsim::DeviceModel& device(std::size_t index = 0) { return bus_->device(index); }

  // The first bytes of a command; the rest of the 8 are zero.
  int send(Bytes command, unsigned timeout_ms = 1000);
  Transfer read(std::size_t length = kdsim::kRecordSize, unsigned timeout_ms = 1000);
  Transfer bulk_read(std::size_t length, unsigned timeout_ms = 1000);
  Transfer exchange(Bytes command, unsigned timeout_ms = 1000);  // send, then read one reply
  void close_handle();

  std::unique_ptr<kdsim::Bus> bus_;
  libusb_context* ctx_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

// Milliseconds spent in `f`.
template <typename F>
double elapsed_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace kdtest
