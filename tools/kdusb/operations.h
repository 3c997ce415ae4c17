// The single operations of kdusb: each signs on, does one thing, prints its result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session.h"

namespace kdusb {

void runList();
void runRead(const ConnectOptions &connect, std::optional<unsigned> channel);
void runDigin(const ConnectOptions &connect);
void runDigout(const ConnectOptions &connect, unsigned value);
void runDac(const ConnectOptions &connect, double volts);
void runChannel(const ConnectOptions &connect, unsigned channel);
void runCalibrate(const ConnectOptions &connect, const std::string &kind);
void runRate(const ConnectOptions &connect, double requested, bool calculateOnly);

// A byte given as decimal, 0x-hexadecimal or 0b-binary; throws Failure.
unsigned parseByte(const std::string &text, const char *what);

// The DAC's range and the code it will be set to (the library's rule).
inline constexpr double kDacCountsPerVolt = 3276.0;
inline constexpr int kDacTopCode = 16383;
int dacCodeFor(double volts);

}  // namespace kdusb
