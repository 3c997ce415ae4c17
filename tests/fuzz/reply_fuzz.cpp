// SPDX-License-Identifier: MIT
// libFuzzer target: the three reply checks (sign-on signature, rate echo,
// end-scan echo) on random 32-byte replies and rate codes, each against its
// table of byte, mask and expected value. The reply sits in an exact 32-byte
// heap block, so a check that reads outside it is caught by ASan.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct Expect {
    int byte;
    unsigned char mask, value;
};

template <size_t n>
bool matches(const unsigned char *reply, const Expect (&table)[n])
{
    for (const Expect &e : table)
        if ((reply[e.byte] & e.mask) != e.value) return false;
    return true;
}

void check(bool got, bool want, const char *name)
{
    if (got == want) return;
    std::fprintf(stderr, "%s says %d, its table says %d\n", name, got, want);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 35) return 0;
    auto reply = std::make_unique<unsigned char[]>(32);
    std::memcpy(reply.get(), data, 32);
    const unsigned char bLow = data[32], bMid = data[33], bHigh = data[34];

    const Expect signon[] = {{26, 0xFE, 0x02}, {27, 0xFF, 0x23}, {29, 0xFF, 0x8C}};
    const Expect rate[] = {{24, 0xFF, 0x01},  {25, 0xFF, 0x02}, {26, 0xFF, 0x03}, {27, 0xFE, 0x22},
                           {28, 0xFF, bHigh}, {29, 0xFF, bMid}, {30, 0xFF, bLow}};
    const Expect endScan[] = {{24, 0xFF, 0x01}, {25, 0xFF, 0x02}, {26, 0xFF, 0x03}, {27, 0xFF, 0x23}, {28, 0xFF, 0x00}};
    check(kd::isSignonSignature(reply.get()), matches(reply.get(), signon), "isSignonSignature");
    check(kd::isRateEcho(reply.get(), bLow, bMid, bHigh), matches(reply.get(), rate), "isRateEcho");
    check(kd::isEndScanEcho(reply.get()), matches(reply.get(), endScan), "isEndScanEcho");
    return 0;
}
