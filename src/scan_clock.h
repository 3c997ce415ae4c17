// SPDX-License-Identifier: MIT
// The clock of the scan's bounded waits, for every step that waits.
#pragma once

#include <chrono>

namespace kd {

using ScanClock = std::chrono::steady_clock;
// A test may replace it to run the waits on virtual time.
inline ScanClock::time_point (*scanNow)() = ScanClock::now;

}  // namespace kd
