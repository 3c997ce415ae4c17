// SPDX-License-Identifier: MIT
#include "sim_host.h"

#include <algorithm>

namespace kdtest {

// Drives a simulated USB bus through ordinary libusb calls. start builds the bus, then a libusb
// context and one open handle, which the transfer methods share; TearDown releases them in reverse
// order. send and read move one command or reply, exchange chains the two, and stream keeps
// several asynchronous reads going while onStreamRead collects their packets. decode turns
// collected packets into samples.
void SimHost::start(std::vector<kdsim::DeviceSpec> devices, double clockScale, std::size_t openIndex)
{
    bus_ = std::make_unique<kdsim::Bus>(std::move(devices), clockScale);
    ASSERT_EQ(libusb_init(&ctx_), 0);
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    ASSERT_GT(n, static_cast<ssize_t>(openIndex));
    const int r = libusb_open(list[openIndex], &handle_);
    // The open handle holds its own reference to the device, so the list and its references can
    // go. This comes before the assertion so that a failed open frees the list too.
    libusb_free_device_list(list, 1);
    ASSERT_EQ(r, 0);
}

void SimHost::closeHandle()
{
    if (handle_) libusb_close(handle_);
    handle_ = nullptr;
}

void SimHost::TearDown()
{
    // The handle must be closed before its context is destroyed. The null checks cover a start
    // that an assertion ended early.
    closeHandle();
    if (ctx_) libusb_exit(ctx_);
    ctx_ = nullptr;
    bus_.reset();
}

int SimHost::send(Bytes command, unsigned timeoutMs)
{
    // Pads a short command with zeros and cuts a longer one. The result is the libusb status; the
    // transferred count is dropped.
    command.resize(kdsim::kCommandSize);
    int done = 0;
    return libusb_bulk_transfer(handle_, kdsim::kEndpointOut, command.data(), static_cast<int>(command.size()), &done,
                                timeoutMs);
}

Transfer SimHost::read(std::size_t length, unsigned timeoutMs)
{
    Transfer t;
    t.bytes.resize(length);
    int got = 0;
    t.status = libusb_interrupt_transfer(handle_, kdsim::kEndpointIn, t.bytes.data(), static_cast<int>(length), &got,
                                         timeoutMs);
    // Shrinks to what arrived, so a read that timed out midway still shows its partial data.
    t.bytes.resize(static_cast<std::size_t>(got));
    return t;
}

Transfer SimHost::bulkRead(std::size_t length, unsigned timeoutMs)
{
    Transfer t;
    t.bytes.resize(length);
    int got = 0;
    t.status =
        libusb_bulk_transfer(handle_, kdsim::kEndpointIn, t.bytes.data(), static_cast<int>(length), &got, timeoutMs);
    t.bytes.resize(static_cast<std::size_t>(got));
    return t;
}

Transfer SimHost::exchange(Bytes command, unsigned timeoutMs)
{
    const int w = send(std::move(command), timeoutMs);
    if (w != 0) return {w, {}};
    return read(kdsim::kRecordSize, timeoutMs);
}

std::vector<Sample> decode(const std::vector<Packet> &packets, bool tagged)
{
    const std::size_t width = tagged ? 4 : 3;
    std::vector<Sample> out;
    // Lives across packets: 30 data bytes hold seven tagged samples and two bytes of the eighth,
    // which the next packet completes. Bytes left over after the last packet are dropped.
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

// Shared by the transfers of one stream call and kept on its stack, so stream must not return
// while inFlight is above zero.
struct Ring {
    StreamResult *result;
    std::size_t wanted;
    const std::function<void(std::size_t)> *afterRead;
    int inFlight = 0;
};

void LIBUSB_CALL onStreamRead(libusb_transfer *t)
{
    auto *ring = static_cast<Ring *>(t->user_data);
    StreamResult &r = *ring->result;
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        r.readLengths.push_back(t->actual_length);
        // Takes whole packets only: 70 bytes give two packets, and the last 6 are ignored.
        for (int off = 0; off + 32 <= t->actual_length; off += 32) {
            Packet p;
            std::copy_n(t->buffer + off, 32, p.begin());
            r.packets.push_back(p);
        }
        if (*ring->afterRead) (*ring->afterRead)(r.packets.size());
        if (r.packets.size() < ring->wanted) {
            const int e = libusb_submit_transfer(t);
            // Still in flight, so the count below must not drop.
            if (e == 0) return;
            r.resubmitErrors.push_back(e);
        }
    } else {
        r.failedStatuses.push_back(t->status);
    }
    --ring->inFlight;
}

}  // namespace

StreamResult SimHost::stream(std::size_t wanted, int reads, int packetsPerRead,
                             const std::function<void(std::size_t)> &afterRead)
{
    StreamResult result;
    Ring ring{&result, wanted, &afterRead};
    std::vector<libusb_transfer *> transfers;
    std::vector<std::vector<uint8_t>> buffers(static_cast<std::size_t>(reads),
                                              std::vector<uint8_t>(static_cast<std::size_t>(packetsPerRead) * 32));
    for (auto &b : buffers) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, handle_, kdsim::kEndpointIn, b.data(), static_cast<int>(b.size()), onStreamRead,
                                  &ring, 8000);
        // A transfer that was not submitted gets no callback; counting it would leave the loop
        // below waiting forever.
        if (libusb_submit_transfer(t) == 0) ++ring.inFlight;
        transfers.push_back(t);
    }
    while (ring.inFlight > 0) libusb_handle_events(ctx_);
    for (auto *t : transfers) libusb_free_transfer(t);
    return result;
}

}  // namespace kdtest
