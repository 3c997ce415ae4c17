// The tool's one error type: its text is the whole line the user sees.
#pragma once

#include <stdexcept>
#include <string>

namespace kdusb {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "LIBUSB_ERROR_TIMEOUT (-7)"; for 0, a note that no USB call failed.
std::string usbStatusText(int status);

}  // namespace kdusb
