// SPDX-License-Identifier: MIT
// The floor of the host cost under kdusb-sim: a plain libusb host that signs
// on at the top rate, starts a scan and reads the stream with synchronous
// reads of PACKETS packets (255 if not given) without looking at the data,
// then ends the scan.
// Its processor time is what the emulated USB stack costs any host.
//   bus_floor_host CHANNELS SECONDS [PACKETS]
#include <libusb.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "KD_USB2_vendor.h"

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
    const int channels = argc > 1 ? std::atoi(argv[1]) : 1;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
    const int packets = argc > 3 ? std::atoi(argv[3]) : 255;
    libusb_init(nullptr);
    libusb_device_handle *h = libusb_open_device_with_vid_pid(nullptr, DEVICE_VENDOR_ID, 0x0002);
    if (!h) return 2;
    int n = 0;
    unsigned char reply[32];
    auto send = [&](std::vector<unsigned char> c) {
        c.resize(8);
        return libusb_bulk_transfer(h, 0x02, c.data(), 8, &n, 2000) == 0;
    };
    const auto code = static_cast<unsigned char>(0xF0), count = static_cast<unsigned char>(channels);
    if (!send({0, 0, 0}) || libusb_interrupt_transfer(h, 0x81, reply, 32, &n, 1000) != 0) return 2;
    if (!send({0x84, 0x00, 0x80, 0x00, 0x22}) || libusb_interrupt_transfer(h, 0x81, reply, 32, &n, 4000) != 0) return 2;
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    send({code, count, static_cast<unsigned char>(code + count)});
    std::vector<unsigned char> data(static_cast<size_t>(packets) * 32);
    unsigned long long bytes = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count() < seconds) {
        if (libusb_bulk_transfer(h, 0x81, data.data(), static_cast<int>(data.size()), &n, 8000) != 0) return 1;
        bytes += static_cast<unsigned>(n);
    }
    send({0x8A, 0x00, 0x8A});
    while (libusb_bulk_transfer(h, 0x81, data.data(), static_cast<int>(data.size()), &n, 1000) == 0) {
    }
    const double cpu = cpuSeconds() - cpu0;
    const double samples = bytes / 32.0 * 10.0;
    std::printf("ok=1 samples=%.0f cpu_s=%.4f cpu_s_per_msample=%.5f\n", samples, cpu, cpu / (samples / 1e6));
    libusb_close(h);
    return 0;
}
