// SPDX-License-Identifier: MIT
// The device family's physical constants, written once for every host tool.
#pragma once

#include <cstdint>

namespace kdhost {

// ---- the converter ------------------------------------------------------------
inline constexpr int32_t kZeroVoltsCode = 0x800000;     // the 24-bit code of 0 V
inline constexpr double kVoltsPerCount = 5.9604645e-7;  // 10 V over 2^24 codes

inline double codeToVolts(int32_t raw)
{
    return (raw - kZeroVoltsCode) * kVoltsPerCount;
}

// ---- the sample clock ------------------------------------------------------------
inline constexpr double kDeviceClockHz = 307200.0;             // conversions/s at divider 0
inline constexpr double kMinRateHz = kDeviceClockHz / 8192.0;  // 13-bit divider: 37.5 Hz
inline constexpr double kMaxRateHz = kDeviceClockHz;
inline constexpr double kDefaultRateHz = 1000.0;  // the tools' sign-on rate unless told otherwise

// ---- the DAC ---------------------------------------------------------------------
inline constexpr double kDacCountsPerVolt = 3276.0;
inline constexpr int kDacTopCode = 16383;                                // 14 bits
inline constexpr double kDacTopVolts = kDacTopCode / kDacCountsPerVolt;  // 5.0009158 V
// The largest request the tools take, the figure their help gives: the top
// code's volts rounded up to five decimals, so that it reaches the top code.
// A request is truncated to a step of 1/3276 V (5.0009 V gives code 16382).
inline constexpr double kDacMaxRequestVolts = 5.00092;
static_assert(kDacMaxRequestVolts >= kDacTopVolts && kDacMaxRequestVolts * kDacCountsPerVolt < kDacTopCode + 1);

// ---- digital I/O and channels ---------------------------------------------------
inline constexpr unsigned kDigitalInputs = 4;
inline constexpr unsigned kMaxChannel = 15;

// ---- the scan ---------------------------------------------------------------------
inline constexpr int32_t kScanCode = 0xF0;        // 3-byte samples
inline constexpr int32_t kTaggedScanCode = 0x8D;  // 4-byte samples with a channel tag
// The device's command codes; any other byte starts a scan.
inline constexpr uint8_t kCommandCodes[] = {0x00, 0x01, 0x02, 0x04, 0x06, 0x0A, 0x81, 0x82, 0x83, 0x84, 0x85, 0x8A};
inline constexpr bool isTaggedScanCode(int64_t code)  // the library compares the whole value
{
    return code >= 0x8D && code <= 0x8F;
}
inline constexpr int kMaxScanChannels = 10;  // a scan group fills at most one packet
inline constexpr int kMaxTaggedScanChannels = 8;
inline constexpr int kMaxPacketsPerRead = 255;
inline constexpr int kRingSlots = 10;  // reads the library keeps in flight

}  // namespace kdhost
