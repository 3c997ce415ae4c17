// SPDX-License-Identifier: MIT
// kdusb's exit statuses, the README's "Exit status" table in code: the one
// place that turns a failure into a status and its line on standard error.
#pragma once

#include <functional>
#include <string>

namespace kdusb {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;       // a device or run failure, a scan that ended early, a failed write
inline constexpr int kExitUsage = 2;         // a usage error, refused before anything is sent
inline constexpr int kExitBusy = 3;          // the device is in use by another program: nothing was sent to it
inline constexpr int kExitSignalBase = 128;  // + the signal's number that stopped a scan

// Runs `action` and returns its status; a failure it throws is said on
// standard error as "kdusb: " + where() + its text (results flushed first) and
// gives its status: kExitUsage for a UsageError, kExitBusy for a DeviceBusy, kExitFailure for any other
// Failure and for want of memory.
int guarded(const std::function<std::string()> &where, const std::function<int()> &action);

}  // namespace kdusb
