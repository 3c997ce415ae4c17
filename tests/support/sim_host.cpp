#include "sim_host.h"

namespace kdtest {

void SimHost::start(std::vector<kdsim::DeviceSpec> devices, double clock_scale, std::size_t open_index) {
  bus_ = std::make_unique<kdsim::Bus>(std::move(devices), clock_scale);
  ASSERT_EQ(libusb_init(&ctx_), 0);
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx_, &list);
  ASSERT_GT(n, static_cast<ssize_t>(open_index));
  const int r = libusb_open(list[open_index], &handle_);
  libusb_free_device_list(list, 1);
  ASSERT_EQ(r, 0);
}

void SimHost::close_handle() {
  if (handle_) libusb_close(handle_);
  handle_ = nullptr;
}

void SimHost::TearDown() {
  close_handle();
  if (ctx_) libusb_exit(ctx_);
  ctx_ = nullptr;
  bus_.reset();
}

int SimHost::send(Bytes command, unsigned timeout_ms) {
  command.resize(kdsim::kCommandSize);
  int done = 0;
  return libusb_bulk_transfer(handle_, kdsim::kEndpointOut, command.data(), static_cast<int>(command.size()),
                              &done, timeout_ms);
}

Transfer SimHost::read(std::size_t length, unsigned timeout_ms) {
  Transfer t;
  t.bytes.resize(length);
  int got = 0;
  t.status = libusb_interrupt_transfer(handle_, kdsim::kEndpointIn, t.bytes.data(), static_cast<int>(length),
                                       &got, timeout_ms);
  t.bytes.resize(static_cast<std::size_t>(got));
  return t;
}

Transfer SimHost::bulk_read(std::size_t length, unsigned timeout_ms) {
  Transfer t;
  t.bytes.resize(length);
  int got = 0;
  t.status = libusb_bulk_transfer(handle_, kdsim::kEndpointIn, t.bytes.data(), static_cast<int>(length), &got,
                                  timeout_ms);
  t.bytes.resize(static_cast<std::size_t>(got));
  return t;
}

Transfer SimHost::exchange(Bytes command, unsigned timeout_ms) {
  const int w = send(std::move(command), timeout_ms);
  if (w != 0) return {w, {}};
  return read(kdsim::kRecordSize, timeout_ms);
}

}  // namespace kdtest
