// SPDX-License-Identifier: MIT
// A short demonstration host on plain libusb-1.0: lists the bus, talks to the
// first device of the family, streams one second of scan data and prints a
// summary. It knows only the wire protocol, nothing of the simulator.
#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Opens the first device of one vendor on the bus, runs a fixed series of commands on it, then
// streams tagged samples and prints figures per channel. Commands are eight bytes sent to the bulk
// OUT endpoint; replies are 32-byte records from the same IN endpoint that carries the scan data.
// The command exchange therefore comes before the scan, and the end-scan echo has to be picked out
// from behind leftover data. While streaming, each completed read resubmits itself until the
// sample target is reached.
constexpr uint16_t kVendor = KD_DEVICE_VENDOR_ID_VALUE;
constexpr unsigned char kOut = 0x02, kIn = 0x81;
constexpr double kVoltsPerCount = 5.9604645e-7;
constexpr int kChannels = 8;
constexpr unsigned char kTaggedScan = 0x8D;
constexpr double kRate = 307200.0;  // divider 0: the top rate
constexpr int kPacketsPerRead = 64, kReads = 10;

using Record = std::array<unsigned char, 32>;

double volts(uint32_t code)
{
    // Codes are offset binary with 0x800000 at zero volts: 0xC00000 is 4194304 counts above it, or
    // +2.5 V.
    return (static_cast<int32_t>(code) - 0x800000) * kVoltsPerCount;
}

struct Device {
    libusb_device_handle *h;

    bool send(std::array<unsigned char, 8> cmd)
    {
        int n = 0;
        return libusb_bulk_transfer(h, kOut, cmd.data(), 8, &n, 2000) == 0 && n == 8;
    }
    bool reply(Record &r, unsigned timeout = 1000)
    {
        int n = 0;
        // Cleared first, so that bytes a failed or short read did not deliver print as zero.
        r.fill(0);
        return libusb_interrupt_transfer(h, kIn, r.data(), 32, &n, timeout) == 0 && n == 32;
    }
    static std::array<unsigned char, 8> cmd(unsigned char code, unsigned char arg = 0)
    {
        // The third byte is the sum of the first two, cut to eight bits: code 0x04 with argument 7
        // gives 0x0B.
        return {code, arg, static_cast<unsigned char>(code + arg), 0, 0, 0, 0, 0};
    }
    bool conversion(uint32_t &code, unsigned &digin)
    {
        Record r;
        // On failure code and digin keep their former values.
        if (!send(cmd(0x81)) || !reply(r)) return false;
        // The code arrives lowest byte first: 00 00 80 in bytes 28 to 30 is 0x800000, zero volts.
        code = r[28] | r[29] << 8 | r[30] << 16;
        digin = r[0] & 0x0F;
        return true;
    }
};

const char *ok(bool b)
{
    return b ? "ok" : "FAILED";
}

libusb_device_handle *listBus()
{
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &list);
    libusb_device_handle *opened = nullptr;
    std::printf("Bus (%zd devices, in libusb's order):\n", n);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        const bool family = d.idVendor == kVendor;
        // The tests run left to right, so nothing more is opened once one device is open, and a
        // device that fails to open leaves the next its turn.
        const bool openIt = family && !opened && libusb_open(list[i], &opened) == 0;
        std::printf("  %03u/%03u  %04x:%04x  device number %-5u %s%s\n", libusb_get_bus_number(list[i]),
                    libusb_get_device_address(list[i]), d.idVendor, d.idProduct, d.bcdDevice,
                    family ? "KD-USB2 family" : "other vendor", openIt ? "   <- opened" : "");
    }
    // Drops the list's references to the devices; an open handle holds its own, so the returned
    // one stays valid.
    libusb_free_device_list(list, 1);
    return opened;
}

void exchangeCommands(Device &dev)
{
    std::printf("\nCommands:\n");
    libusb_reset_device(dev.h);
    Record r;
    const bool signon = dev.send(Device::cmd(0x00)) && dev.reply(r);
    // The lowest bit of byte 26 is masked off, so both 0x02 and 0x03 are accepted.
    std::printf("  sign-on         reply bytes 26 27 29 = %02x %02x %02x          %s\n", r[26], r[27], r[29],
                ok(signon && (r[26] & 0xFE) == 0x02 && r[27] == 0x23 && r[29] == 0x8C));
    const bool rate = dev.send({0x84, 0x00, 0x80, 0x00, 0x22, 0, 0, 0}) && dev.reply(r);
    std::printf("  rate 307200/s   echo 24..30 = %02x %02x %02x %02x %02x %02x %02x  %s\n", r[24], r[25], r[26], r[27],
                r[28], r[29], r[30],
                ok(rate && r[24] == 1 && r[25] == 2 && r[26] == 3 && (r[27] & 0xFE) == 0x22 && r[28] == 0 &&
                   r[29] == 0x80 && r[30] == 0));
    uint32_t code = 0;
    unsigned digin = 0;
    const bool digout = dev.send(Device::cmd(0x02, 0x05)) && dev.conversion(code, digin);
    // Passes only if the digital inputs read back the 5 just written to the outputs.
    std::printf("  digital out 0x5 digital in 0x%x                              %s\n", digin, ok(digout && digin == 5));
    const int dac = 3276;  // 1.000 V
    const unsigned char v = static_cast<unsigned char>((dac % 64) * 4);
    // The value is split into dac / 64 and the remaining six bits shifted up by two: 3276 gives 51
    // and 12 * 4 = 48. The sum byte covers only the first two bytes.
    dev.send({0x0A, static_cast<unsigned char>(dac / 64), static_cast<unsigned char>(0x0A + dac / 64), v, v, 0, 0, 0});
    dev.send(Device::cmd(0x04, 7));
    dev.conversion(code, digin);
    std::printf("  DAC 1.000 V     channel 7 reads %+.6f V (uncalibrated)\n", volts(code));
    dev.send(Device::cmd(0x85));
    dev.conversion(code, digin);
    std::printf("  system cal.     channel 7 reads %+.6f V\n", volts(code));
    dev.send(Device::cmd(0x04, 0));
    dev.conversion(code, digin);
    std::printf("  channel 0       reads %+.6f V\n", volts(code));
}

struct Stream {
    // Has to outlive a packet: 30 data bytes hold seven 4-byte samples and two bytes of the next.
    std::vector<uint8_t> pending;  // data bytes of a sample not yet complete
    uint64_t samples = 0, packets = 0, reads = 0, badTags = 0;
    bool overflow = false;
    std::array<double, kChannels> min, max, sum;
    Stream()
    {
        // Limits far outside the possible voltages, so the first sample replaces both.
        min.fill(1e9);
        max.fill(-1e9);
        sum.fill(0);
    }
    void packet(const unsigned char *p)
    {
        ++packets;
        overflow |= (p[31] & 1) != 0;
        // The data is taken from byte 30 down to byte 1, which puts each sample's highest byte
        // first and its tag last. Byte 31 holds the overflow bit, and byte 0 is not used.
        for (int i = 30; i >= 1; --i) {
            pending.push_back(p[i]);
            if (pending.size() < 4) continue;
            // The channel comes from the running count, not the tag, so a lost sample shows up as
            // wrong tags from there on.
            const int ch = static_cast<int>(samples % kChannels);
            const double v = volts(pending[0] << 16 | pending[1] << 8 | pending[2]);
            badTags += (pending[3] & 0x0F) != ch;
            min[ch] = std::min(min[ch], v);
            max[ch] = std::max(max[ch], v);
            sum[ch] += v;
            ++samples;
            pending.clear();
        }
    }
};

// Runs inside libusb_handle_events() on the main thread, so Stream needs no lock. user_data
// doubles as the running mark: null tells busy() that this transfer will not be submitted again.
void LIBUSB_CALL onRead(libusb_transfer *t)
{
    auto *s = static_cast<Stream *>(t->user_data);
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        t->user_data = nullptr;  // marks the slot as finished
        return;
    }
    ++s->reads;
    for (int off = 0; off + 32 <= t->actual_length; off += 32) s->packet(t->buffer + off);
    // A full read holds 1920 data bytes, or 480 samples, so 640 of them reach the target. Reads
    // still queued then complete and are counted too, so the total can pass 307200.
    if (s->samples < kRate) {
        if (libusb_submit_transfer(t) != 0) t->user_data = nullptr;
    } else {
        t->user_data = nullptr;
    }
}

void streamOneSecond(Device &dev)
{
    std::printf("\nScan: code 0x%02x (4-byte tagged samples), %d channels, one second at %.0f samples/s\n", kTaggedScan,
                kChannels, kRate);
    Stream s;
    std::array<libusb_transfer *, kReads> ring{};
    // Allocated up front and not resized, because the transfers keep raw pointers into these
    // buffers.
    std::vector<std::vector<unsigned char>> buffers(kReads, std::vector<unsigned char>(kPacketsPerRead * 32));
    const auto t0 = std::chrono::steady_clock::now();
    dev.send(Device::cmd(kTaggedScan, kChannels));
    for (int i = 0; i < kReads; ++i) {
        ring[i] = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(ring[i], dev.h, kIn, buffers[i].data(), kPacketsPerRead * 32, onRead, &s, 8000);
        libusb_submit_transfer(ring[i]);
    }
    auto busy = [&] { return std::any_of(ring.begin(), ring.end(), [](auto *t) { return t->user_data; }); };
    while (busy()) libusb_handle_events(nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Allowed only now: a transfer must not be freed while it is still in flight.
    for (auto *t : ring) libusb_free_transfer(t);

    std::printf("  %llu samples in %llu packets and %llu reads, %.2f s: %.0f samples/s\n",
                static_cast<unsigned long long>(s.samples), static_cast<unsigned long long>(s.packets),
                static_cast<unsigned long long>(s.reads), seconds, s.samples / seconds);
    std::printf("  channel tags %s, device FIFO overflow bit %s\n", s.badTags ? "WRONG" : "all in order",
                s.overflow ? "SET" : "clear");
    std::printf("  channel    min V      max V     mean V\n");
    // Integer division counts whole groups of eight: 307200 samples make 38400 per channel.
    const double groups = static_cast<double>(s.samples / kChannels);
    for (int ch = 0; ch < kChannels; ++ch)
        std::printf("  %4d    %+8.4f   %+8.4f   %+8.4f\n", ch, s.min[ch], s.max[ch], s.sum[ch] / groups);

    dev.send(Device::cmd(0x8A));
    Record r;
    int leftover = 0;
    bool echo = false;
    // Scan records still queued arrive ahead of the echo, so they are counted and dropped. Without
    // an echo the loop ends when a read fails or nothing comes for three seconds.
    while (dev.reply(r, 3000)) {
        if (r[24] == 1 && r[25] == 2 && r[26] == 3 && r[27] == 0x23 && r[28] == 0) {
            echo = true;
            break;
        }
        ++leftover;
    }
    std::printf("  end scan: echo 24..28 = 01 02 03 23 00 after %d leftover packets   %s\n", leftover, ok(echo));
}

}  // namespace

int main()
{
    std::printf("kdusb-demo-host: a plain libusb-1.0 host\n\n");
    if (libusb_init(nullptr) != 0) return 1;
    libusb_device_handle *h = listBus();
    if (!h) {
        std::printf("no device of the family (vendor %04x) on the bus\n", kVendor);
        return 1;
    }
    Device dev{h};
    exchangeCommands(dev);
    streamOneSecond(dev);
    libusb_close(h);
    libusb_exit(nullptr);
    return 0;
}
