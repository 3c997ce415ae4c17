// SPDX-License-Identifier: MIT
// The device family's numbers as every host tool uses them: the device's own
// from the one source the library reads too (device_numbers.h), and the
// tools' choices made from them.
#pragma once

#include <cstdint>

#include "device_numbers.h"

namespace kdhost {

// ---- the converter ------------------------------------------------------------
using kd::device::kVoltsPerCount;
using kd::device::kZeroVoltsCode;

inline double codeToVolts(int32_t raw)
{
    return (raw - kZeroVoltsCode) * kVoltsPerCount;
}

// ---- the sample clock ------------------------------------------------------------
inline constexpr double kDeviceClockHz = kd::device::kClockHz;
using kd::device::kMaxRateHz;
using kd::device::kMinRateHz;
inline constexpr double kDefaultRateHz = 1000.0;  // the tools' sign-on rate unless told otherwise

// ---- the DAC ---------------------------------------------------------------------
using kd::device::kDacCountsPerVolt;
inline constexpr int kDacTopCode = kd::device::kDacTopCode;
inline constexpr double kDacTopVolts = kDacTopCode / kDacCountsPerVolt;  // 5.0009158 V
// The largest request the tools take, the figure their help gives: the top
// code's volts rounded up to five decimals, so that it reaches the top code.
// A request is truncated to a step of 1/3276 V (5.0009 V gives code 16382).
inline constexpr double kDacMaxRequestVolts = 5.00092;
static_assert(kDacMaxRequestVolts >= kDacTopVolts && kDacMaxRequestVolts * kDacCountsPerVolt < kDacTopCode + 1);

// ---- digital I/O and channels ---------------------------------------------------
using kd::device::kDigitalInputs;
using kd::device::kMaxChannel;

// ---- the scan ---------------------------------------------------------------------
using kd::device::isCommandCode;
using kd::device::isTaggedScanCode;
using kd::device::kMaxPacketsPerRead;
using kd::device::kMaxScanChannels;
using kd::device::kMaxTaggedScanChannels;
using kd::device::kRingSlots;
using kd::device::kScanCode;
using kd::device::kTaggedScanCode;

}  // namespace kdhost
