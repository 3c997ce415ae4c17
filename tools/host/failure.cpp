// SPDX-License-Identifier: MIT
#include "failure.h"

#include <libusb.h>

namespace kdhost {

// Words a libusb status for an error line, with zero handled apart because an operation can fail
// without any USB error.
std::string usbStatusText(int status)
{
    if (status == 0) return "no USB error (LIBUSB_SUCCESS, 0): the device's reply was not the expected one";
    return std::string(libusb_error_name(status)) + " (" + std::to_string(status) + ")";
}

}  // namespace kdhost
