// SPDX-License-Identifier: MIT
// The device family's numbers, written once: the library, the host layer
// (tools/host) and the Python package's generated constants all read them
// here. The simulator keeps its own copy on purpose: it models the device and
// must not follow a change made here by mistake.
#pragma once

#include <KD_USB2.h>

#include <cstdint>

namespace kd::device {

// ---- the converter ----------------------------------------------------------------
inline constexpr int32_t kZeroVoltsCode = 0x800000;     // the 24-bit code of 0 V
inline constexpr double kVoltsPerCount = 5.9604645e-7;  // 10 V over 2^24 codes

// ---- the sample clock ---------------------------------------------------------------
inline constexpr double kClockHz = 307200.0;                      // conversions/s at divider 0
inline constexpr int kLargestDivider = 8192;                      // the rate codes hold 13 bits of divider
inline constexpr double kMinRateHz = kClockHz / kLargestDivider;  // 37.5 Hz
inline constexpr double kMaxRateHz = kClockHz;

// ---- the DAC -------------------------------------------------------------------------
inline constexpr double kDacCountsPerVolt = 3276.0;
inline constexpr int16_t kDacTopCode = 16383;  // 14 bits

// ---- digital inputs and channels ---------------------------------------------------
inline constexpr unsigned kDigitalInputs = 4;
inline constexpr unsigned kMaxChannel = 15;

// ---- commands ------------------------------------------------------------------------
// The codes the device takes as commands; any other byte starts a scan.
inline constexpr bool isCommandCode(int64_t code)
{
    switch (code) {
    case CMD_SIGNON:
    case CMD_RESET:
    case CMD_DIGOUT:
    case CMD_CHANNEL:
    case CMD_CONNECT_CHECK:
    case CMD_DAC:
    case CMD_GET_CONVERSION:
    case CMD_OFFSET_CAL:
    case CMD_FULLSCALE_CAL:
    case CMD_RATE:
    case CMD_SYSCAL:
    case CMD_END_SCAN: return true;
    default: return false;
    }
}

// ---- the scan stream -----------------------------------------------------------------
inline constexpr int kPacketSize = 32;  // bytes; 30 of them carry samples
// Samples a packet carries: 30 data bytes of 3-byte samples, or of 4-byte tagged ones.
inline constexpr double kSamplesPerPacket = 10.0;
inline constexpr double kTaggedSamplesPerPacket = 7.5;
inline constexpr double samplesPerPacket(bool tagged)
{
    return tagged ? kTaggedSamplesPerPacket : kSamplesPerPacket;
}
inline constexpr int32_t kScanCode = 0xF0;        // 3-byte samples
inline constexpr int32_t kTaggedScanCode = 0x8D;  // 4-byte samples with a channel tag
// The scan codes of 4-byte samples with a channel tag; the library compares
// the whole value.
inline constexpr bool isTaggedScanCode(int64_t code)
{
    return code >= 0x8D && code <= 0x8F;
}
inline constexpr int kMaxScanChannels = 10;  // a scan group fills at most one packet
inline constexpr int kMaxTaggedScanChannels = 8;

// ---- the library's scan, as hosts must size it -----------------------------------
inline constexpr int kMaxPacketsPerRead = 255;
inline constexpr int kRingSlots = KD_RING_SLOTS;  // reads the library keeps in flight
// Each read's time-out, counted from its submission.
inline constexpr unsigned kScanReadTimeoutMs = 8000;
// The read-sizing rule: about this much data per read, and the ring's reads
// filled within half the read time-out, since the last of them completes only
// after all the others.
inline constexpr double kTargetReadSeconds = 0.010;
inline constexpr double kRingFillBoundSeconds = kScanReadTimeoutMs / 2 / 1000.0;  // 4 s

}  // namespace kd::device
