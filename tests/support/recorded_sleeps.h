// SPDX-License-Identifier: MIT
// The usleep calls that libKD_USB2.so makes, in order. The test executable
// defines usleep, which takes precedence over the C library's; it records the
// calls that come from the library (not those of libusb or the umockdev
// preload) and then really sleeps.
#pragma once

#include <unistd.h>

#include <vector>

namespace kdtest {

class RecordedSleeps {
public:
    RecordedSleeps();  // starts recording
    ~RecordedSleeps();
    RecordedSleeps(const RecordedSleeps &) = delete;
    RecordedSleeps &operator=(const RecordedSleeps &) = delete;

    std::vector<useconds_t> take();  // what was recorded since the start or the last take
};

}  // namespace kdtest
