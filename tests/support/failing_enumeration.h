// SPDX-License-Identifier: MIT
// libusb_get_device_list as a busy bus gives it: the test executable defines
// it, which takes precedence over libusb's, and fails the next calls on
// demand with LIBUSB_ERROR_OTHER before it hands over to the real one.
#pragma once

namespace kdtest {

// The next `calls` enumerations fail; counts from now on.
void failNextEnumerations(int calls);
// Enumerations asked for since the last failNextEnumerations.
int enumerationsAsked();

}  // namespace kdtest
