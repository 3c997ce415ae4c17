// SPDX-License-Identifier: MIT
#include "analog.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "device_model.h"

namespace kdsim::analog {

double sineFrequency(unsigned channel)
{
    return 1.0 + channel;
}

double sineAmplitude(unsigned channel)
{
    // Channels 0 to 15 step from 4.0 V down to 1.0 V, and channel 16 starts again at 4.0 V, so the
    // amplitude never reaches zero.
    return 4.0 - 0.2 * (channel % 16);
}

double sineVolts(unsigned channel, double seconds)
{
    return sineAmplitude(channel) * std::sin(2.0 * std::numbers::pi * sineFrequency(channel) * seconds);
}

double dacVolts(uint16_t dacCode)
{
    return dacCode / kDacCountsPerVolt;
}

uint32_t codeForVolts(double volts, int32_t offsetError, double gainError)
{
    const double counts = std::round(volts * (1.0 + gainError) / kVoltsPerCount);
    // Added after rounding, the offset shifts by whole counts: 0 V with offset 25 gives 0x800019.
    const double code = kZeroCode + counts + offsetError;
    return static_cast<uint32_t>(std::clamp(code, 0.0, double{0xFFFFFF}));
}

}  // namespace kdsim::analog
