// SPDX-License-Identifier: MIT
#include "sim_host.h"

#include <algorithm>

namespace kdtest {

void SimHost::start(std::vector<kdsim::DeviceSpec> devices, double clock_scale, std::size_t open_index)
{
    bus_ = std::make_unique<kdsim::Bus>(std::move(devices), clock_scale);
    ASSERT_EQ(libusb_init(&ctx_), 0);
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    ASSERT_GT(n, static_cast<ssize_t>(open_index));
    const int r = libusb_open(list[open_index], &handle_);
    libusb_free_device_list(list, 1);
    ASSERT_EQ(r, 0);
}

void SimHost::close_handle()
{
    if (handle_) libusb_close(handle_);
    handle_ = nullptr;
}

void SimHost::TearDown()
{
    close_handle();
    if (ctx_) libusb_exit(ctx_);
    ctx_ = nullptr;
    bus_.reset();
}

int SimHost::send(Bytes command, unsigned timeout_ms)
{
    command.resize(kdsim::kCommandSize);
    int done = 0;
    return libusb_bulk_transfer(handle_, kdsim::kEndpointOut, command.data(), static_cast<int>(command.size()), &done,
                                timeout_ms);
}

Transfer SimHost::read(std::size_t length, unsigned timeout_ms)
{
    Transfer t;
    t.bytes.resize(length);
    int got = 0;
    t.status = libusb_interrupt_transfer(handle_, kdsim::kEndpointIn, t.bytes.data(), static_cast<int>(length), &got,
                                         timeout_ms);
    t.bytes.resize(static_cast<std::size_t>(got));
    return t;
}

Transfer SimHost::bulk_read(std::size_t length, unsigned timeout_ms)
{
    Transfer t;
    t.bytes.resize(length);
    int got = 0;
    t.status =
        libusb_bulk_transfer(handle_, kdsim::kEndpointIn, t.bytes.data(), static_cast<int>(length), &got, timeout_ms);
    t.bytes.resize(static_cast<std::size_t>(got));
    return t;
}

Transfer SimHost::exchange(Bytes command, unsigned timeout_ms)
{
    const int w = send(std::move(command), timeout_ms);
    if (w != 0) return {w, {}};
    return read(kdsim::kRecordSize, timeout_ms);
}

std::vector<Sample> decode(const std::vector<Packet> &packets, bool tagged)
{
    const std::size_t width = tagged ? 4 : 3;
    std::vector<Sample> out;
    std::vector<uint8_t> pending;
    for (const Packet &p : packets)
        for (int i = 30; i >= 1; --i) {
            pending.push_back(p[static_cast<std::size_t>(i)]);
            if (pending.size() < width) continue;
            out.push_back({static_cast<uint32_t>(pending[0] << 16 | pending[1] << 8 | pending[2]),
                           tagged ? pending[3] : uint8_t{0}});
            pending.clear();
        }
    return out;
}

namespace {

struct Ring {
    StreamResult *result;
    std::size_t wanted;
    const std::function<void(std::size_t)> *after_read;
    int in_flight = 0;
};

void LIBUSB_CALL on_stream_read(libusb_transfer *t)
{
    auto *ring = static_cast<Ring *>(t->user_data);
    StreamResult &r = *ring->result;
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        r.read_lengths.push_back(t->actual_length);
        for (int off = 0; off + 32 <= t->actual_length; off += 32) {
            Packet p;
            std::copy_n(t->buffer + off, 32, p.begin());
            r.packets.push_back(p);
        }
        if (*ring->after_read) (*ring->after_read)(r.packets.size());
        if (r.packets.size() < ring->wanted) {
            const int e = libusb_submit_transfer(t);
            if (e == 0) return;
            r.resubmit_errors.push_back(e);
        }
    } else {
        r.failed_statuses.push_back(t->status);
    }
    --ring->in_flight;
}

}  // namespace

StreamResult SimHost::stream(std::size_t wanted, int reads, int packets_per_read,
                             const std::function<void(std::size_t)> &after_read)
{
    StreamResult result;
    Ring ring{&result, wanted, &after_read};
    std::vector<libusb_transfer *> transfers;
    std::vector<std::vector<uint8_t>> buffers(static_cast<std::size_t>(reads),
                                              std::vector<uint8_t>(static_cast<std::size_t>(packets_per_read) * 32));
    for (auto &b : buffers) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, handle_, kdsim::kEndpointIn, b.data(), static_cast<int>(b.size()), on_stream_read,
                                  &ring, 8000);
        if (libusb_submit_transfer(t) == 0) ++ring.in_flight;
        transfers.push_back(t);
    }
    while (ring.in_flight > 0) libusb_handle_events(ctx_);
    for (auto *t : transfers) libusb_free_transfer(t);
    return result;
}

}  // namespace kdtest
