// SPDX-License-Identifier: MIT
// Single operations under kdusb-sim: the wall time of EX_GetOneConversion,
// EX_SendDigout and EX_SendDAC against a plain libusb host making the same
// exchange with the same waits on the same device, alternated call by call.
// Prints one key=value line per operation with the medians.
//   op_bench ROUNDS
#include <KD_USB2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

libusb_device_handle *h;

bool plainWrite(const unsigned char (&command)[8])
{
    unsigned char bytes[8];
    std::memcpy(bytes, command, 8);
    int n = 0;
    return libusb_bulk_transfer(h, 0x02, bytes, 8, &n, 2000) == 0;
}

// Write, 2 ms, the 32-byte reply, 2 ms: the conversion's exchange and waits.
bool plainConversion(double *volts)
{
    const unsigned char command[8] = {0x81, 0x00, 0x81};
    if (!plainWrite(command)) return false;
    usleep(2000);
    unsigned char reply[32] = {};
    int n = 0;
    if (libusb_interrupt_transfer(h, 0x81, reply, 32, &n, 5000) != 0) return false;
    usleep(2000);
    *volts = ((reply[28] | reply[29] << 8 | reply[30] << 16) - 0x800000) * 5.9604645e-7;
    return true;
}

double microseconds(const std::function<bool()> &call)
{
    const auto t0 = std::chrono::steady_clock::now();
    if (!call()) {
        std::fprintf(stderr, "op_bench: a call failed (iErr %d)\n", iErr);
        std::exit(1);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    uint16_t number = 1;
    if (!initUsbLib(&number, 0) || !EX_SignOn(number, 0, 1000.0)) {
        std::fprintf(stderr, "op_bench: sign-on failed (iErr %d)\n", iErr);
        return 2;
    }
    h = hDevice_global;
    double volts = 0;
    const unsigned char digout[8] = {0x02, 0x05, 0x07};
    const unsigned char dac[8] = {0x0A, 0x33, 0x3D, 0x30, 0x30};  // 1 V
    struct Op {
        const char *name;
        std::function<bool()> library, plain;
    } ops[] = {
        {"EX_GetOneConversion", [&] { return EX_GetOneConversion(number, &volts) == 1; },
         [&] { return plainConversion(&volts); }},
        {"EX_SendDigout", [&] { return EX_SendDigout(number, 0x05) == 1; }, [&] { return plainWrite(digout); }},
        {"EX_SendDAC", [&] { return EX_SendDAC(number, 1.0, 0) == 1; }, [&] { return plainWrite(dac); }},
    };
    for (const Op &op : ops) {
        std::vector<double> lib, plain;
        for (int i = 0; i < rounds; ++i) {
            lib.push_back(microseconds(op.library));
            plain.push_back(microseconds(op.plain));
        }
        const double l = median(lib), p = median(plain);
        std::printf("op=%s rounds=%d library_us=%.1f plain_us=%.1f ratio=%.4f\n", op.name, rounds, l, p, l / p);
    }
    closeDev();
    return 0;
}
