// SPDX-License-Identifier: MIT
// The command/reply exchange: packet building, the write and the read.
#include "internal.h"

namespace kd {

// Packs commands into the shared str_tx buffer, transfers them to and from the device, and
// recognises replies by fixed byte positions. Each build overwrites the previous packet, so a
// command must be written before the next is built. Both transfer functions also leave their
// libusb status in the shared iRetCode. The third byte here is the sum of the first two, modulo
// 256: 0xF0 and 0x20 give 0x10.
void buildCommand(unsigned char code, unsigned char argument)
{
    dev().str_tx[0] = code;
    dev().str_tx[1] = argument;
    dev().str_tx[2] = static_cast<unsigned char>(code + argument);
}

void buildRate(unsigned char bLow, unsigned char bMid, unsigned char bHigh)
{
    dev().str_tx[0] = CMD_RATE;
    dev().str_tx[1] = bLow;
    dev().str_tx[2] = bMid;
    dev().str_tx[3] = bHigh;
    dev().str_tx[4] = 0x22;
}

// The sum in byte 2 covers only the code and high; value follows it twice.
void buildDac(unsigned char high, unsigned char value)
{
    buildCommand(CMD_DAC, high);
    dev().str_tx[3] = value;
    dev().str_tx[4] = value;
}

int writeCommand(libusb_device_handle *handle, unsigned char *command, unsigned timeoutMs)
{
    int status = libusb_bulk_transfer(handle, kEndpointOut, command, kCommandSize, &dev().iLenIn, timeoutMs);
    storeShared(dev().iRetCode, status);
    return status;
}

int readReply(libusb_device_handle *handle, unsigned char *buffer, int32_t *length, unsigned timeoutMs)
{
    int status = libusb_interrupt_transfer(handle, kEndpointIn, buffer, kReplySize, length, timeoutMs);
    storeShared(dev().iRetCode, status);
    return status;
}

unsigned char *replyBuffer()
{
    static_assert(sizeof dev().reply == kReplySize);
    DeviceState &d = dev();
    d.dataOut = d.reply;
    return d.reply;
}

bool isSignonSignature(const unsigned char *r)
{
    return (r[26] & 0xFE) == 0x02 && r[27] == 0x23 && r[29] == 0x8C;
}

// The rate bytes come back in reverse order, high first. The 0xFE mask ignores bit 0, so byte 27
// may be 0x22 or 0x23.
bool isRateEcho(const unsigned char *r, unsigned char bLow, unsigned char bMid, unsigned char bHigh)
{
    return r[24] == 0x01 && r[25] == 0x02 && r[26] == 0x03 && (r[27] & 0xFE) == 0x22 && r[28] == bHigh &&
           r[29] == bMid && r[30] == bLow;
}

bool isEndScanEcho(const unsigned char *r)
{
    return r[28] == 0x00 && r[27] == 0x23 && r[26] == 0x03 && r[25] == 0x02 && r[24] == 0x01;
}

}  // namespace kd
