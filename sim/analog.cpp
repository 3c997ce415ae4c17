// SPDX-License-Identifier: MIT
#include "analog.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "device_model.h"

namespace kdsim::analog {

double sine_frequency(unsigned channel)
{
    return 1.0 + channel;
}

double sine_amplitude(unsigned channel)
{
    return 4.0 - 0.2 * (channel % 16);
}

double sine_volts(unsigned channel, double seconds)
{
    return sine_amplitude(channel) * std::sin(2.0 * std::numbers::pi * sine_frequency(channel) * seconds);
}

double dac_volts(uint16_t dac_code)
{
    return dac_code / kDacCountsPerVolt;
}

uint32_t code_for_volts(double volts, int32_t offset_error, double gain_error)
{
    const double counts = std::round(volts * (1.0 + gain_error) / kVoltsPerCount);
    const double code = kZeroCode + counts + offset_error;
    return static_cast<uint32_t>(std::clamp(code, 0.0, double{0xFFFFFF}));
}

}  // namespace kdsim::analog
