// SPDX-License-Identifier: MIT
// The single operations of kdusb: each works on a session and prints its result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session.h"

namespace kdusb {

// `list`: the family's devices; no device is opened. None is a Failure, after
// an empty JSON list with `json`.
void runList(bool json);
void runRead(Session &s, std::optional<unsigned> channel);
void runDigin(Session &s);
void runDigout(Session &s, unsigned value);
void runDac(Session &s, double volts);
void runChannel(Session &s, unsigned channel);
void runCalibrate(Session &s, const std::string &kind);
void runRate(Session &s, const Rate &rate);

// A whole number in decimal, 0x.. hexadecimal or 0b.. binary, at most `most`:
// no sign, no blank, and a leading 0 is no octal prefix. nullopt otherwise.
std::optional<uint64_t> parseWhole(const std::string &text, uint64_t most = UINT64_MAX);

// Checks made before any device is touched; each throws UsageError.
unsigned parseByte(const std::string &text, const char *what);     // decimal, 0x.. or 0b..
uint64_t parseCount(const std::string &text, const char *option);  // a whole number up to 2^64-1
void checkDacVolts(double volts);

// The DAC code the library sets for a request (its rule).
int dacCodeFor(double volts);

// JSON string literal of `text` (quotes, backslashes and control characters escaped).
std::string jsonString(const std::string &text);

}  // namespace kdusb
