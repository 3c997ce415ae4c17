// SPDX-License-Identifier: MIT
// The converter's analog front end: the test signals and the conversion of
// a voltage into a raw 24-bit code with the device's offset and gain error.
#pragma once

#include <cstdint>

namespace kdsim::analog {

inline constexpr int32_t kPowerOnOffsetError = 25;  // counts (about 15 uV)
inline constexpr double kPowerOnGainError = 3e-5;   // 150 uV at 5 V: below one DAC step

// The sine on `channel`: (channel + 1) Hz, amplitude falling from 4 V with the channel.
double sine_volts(unsigned channel, double seconds);
double sine_frequency(unsigned channel);
double sine_amplitude(unsigned channel);

double dac_volts(uint16_t dac_code);

// Raw code for `volts`, clamped to 0..0xFFFFFF; 0x800000 is 0 V.
uint32_t code_for_volts(double volts, int32_t offset_error = 0, double gain_error = 0);

}  // namespace kdsim::analog
