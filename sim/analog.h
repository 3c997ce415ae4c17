// SPDX-License-Identifier: MIT
// The converter's analog front end: the test signals and the conversion of
// a voltage into a raw 24-bit code with the device's offset and gain error.
#pragma once

#include <cstdint>

namespace kdsim::analog {

inline constexpr int32_t kPowerOnOffsetError = 25;  // counts (about 15 uV)
inline constexpr double kPowerOnGainError = 3e-5;   // 150 uV at 5 V: below one DAC step

// The sine on `channel`: (channel + 1) Hz, amplitude falling from 4 V with the channel.
double sineVolts(unsigned channel, double seconds);
double sineFrequency(unsigned channel);
double sineAmplitude(unsigned channel);

double dacVolts(uint16_t dacCode);

// Raw code for `volts`, clamped to 0..0xFFFFFF; 0x800000 is 0 V.
uint32_t codeForVolts(double volts, int32_t offsetError = 0, double gainError = 0);

}  // namespace kdsim::analog
