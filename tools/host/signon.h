// SPDX-License-Identifier: MIT
// Signing on, and telling a signed-on device from a fresh one.
//
// The rule: a device is taken as signed on when it accepts the library's
// connect check (CMD_CONNECT_CHECK, then a conversion whose reply byte 26 is
// not 0xFF). A fresh device (just powered, or after a reset) refuses it, and
// one that does not answer at all is no better: both are signed on afresh.
#pragma once

#include <cstdint>

namespace kdhost {

// The connect check on the open device (bounded by the library's time-outs).
bool answersAsSignedOn();

// EX_SignOn at `rate`, an achievable rate (from achievableRate: the caller
// converts a request once); returns it. Throws Failure with the USB status.
double signOn(uint16_t number, double rate);

// Lets the library's entry points work on a device found signed on: they
// test fSignedOn, which only a sign-on or a connect entry point sets.
void adoptSignedOnDevice();

// The achievable rate of a request; throws UsageError outside the device's range.
double achievableRate(double requested);

}  // namespace kdhost
