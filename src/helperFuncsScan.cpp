// SPDX-License-Identifier: MIT
// What the host calls directly that has no better home.
#include "internal.h"

#include <cstdio>

extern "C" {

unsigned char EX_SendDAC_noWait(uint16_t deviceNumber, double volts, unsigned char lowBits)
{
    // One behaviour under two names: neither waits after the write.
    return EX_SendDAC(deviceNumber, volts, lowBits);
}

void testVal(uint16_t value)
{
    kd::sayf(true, "\ngot newVal: %x\n", static_cast<unsigned>(dev().scanStruct.iScanCommand));
    kd::sayf(true, "\ngot newVal: %x\n", static_cast<unsigned>(value));
}

}  // extern "C"
