// SPDX-License-Identifier: MIT
// One device of a scan of several, on a library device handle of its own
// (KD_DeviceOpen), brought to the signed-on state by the rule of Session
// (session.h): signed on when it is fresh or when asked to, else taken as it is.
#pragma once

#include <KD_USB2.h>

#include <cstdint>
#include <optional>

#include "devices.h"
#include "session.h"

namespace kdusb {

class HandleSession {
public:
    // Opens the device (nothing is sent to one that another opener holds);
    // throws Failure, DeviceBusy when it is in use.
    HandleSession(const kdhost::DeviceChoice &choice, bool verbose);
    ~HandleSession();  // closes the handle (stopping its stream, if one runs)
    HandleSession(const HandleSession &) = delete;
    HandleSession &operator=(const HandleSession &) = delete;

    // Signs on at `signOnRate` when the device is fresh or `signOn` asks,
    // then programs `scanRate` unless the sign-on set it; throws Failure.
    // Calls on different handles may run on threads of their own.
    void prepare(const Rate &signOnRate, bool signOn, const Rate &scanRate);

    // Closes the handle now (the destructor then does nothing).
    void close();

    KD_Device *handle() const { return handle_; }
    const kdhost::DeviceInfo &device() const { return device_; }
    uint16_t number() const { return device_.number; }

private:
    KD_Device *handle_ = nullptr;
    kdhost::DeviceInfo device_;
};

}  // namespace kdusb
