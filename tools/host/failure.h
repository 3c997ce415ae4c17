// SPDX-License-Identifier: MIT
// The host tools' two error types: the text is the whole line the user sees.
#pragma once

#include <stdexcept>
#include <string>

namespace kdhost {

// The device or the run failed (kdusb's exit status 1).
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The device is held by another program (kdusb's exit status 3): the text
// is the library's line naming the device and, where known, its holder.
struct DeviceBusy : Failure {
    using Failure::Failure;
};

// The user asked for something that cannot be done: a value out of range, an
// option that does not fit (kdusb's exit status 2).
struct UsageError : Failure {
    using Failure::Failure;
};

// "LIBUSB_ERROR_TIMEOUT (-7)"; for 0, a note that no USB call failed.
std::string usbStatusText(int status);

}  // namespace kdhost
