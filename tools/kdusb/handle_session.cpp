// SPDX-License-Identifier: MIT
#include "handle_session.h"

#include <cstdio>
#include <string>

#include "failure.h"

namespace kdusb {

using kdhost::Failure;

namespace {

// The handle's failure: its libusb status, or the library's reason where no USB call failed.
std::string whyFailed(KD_Device *handle)
{
    const int32_t status = KD_DeviceStatus(handle);
    // Status 0 means that no USB call failed, so the library's own reason is tried next, and the
    // note for 0 stands in when that is empty too.
    if (status != 0) return kdhost::usbStatusText(status);
    const std::string reason = KD_DeviceFailure(handle);
    return reason.empty() ? kdhost::usbStatusText(0) : reason;
}

}  // namespace

HandleSession::HandleSession(const kdhost::DeviceChoice &choice, bool verbose)
{
    const kdhost::OpenedHandle opened = kdhost::openDeviceHandle(choice, verbose ? 1 : 0);
    handle_ = opened.handle;
    device_ = opened.device;
}

HandleSession::~HandleSession()
{
    close();
}

void HandleSession::close()
{
    KD_DeviceClose(handle_);
    // Cleared so that the destructor, after an explicit close, does not pass on a handle that is
    // already closed.
    handle_ = nullptr;
}

void HandleSession::prepare(const Rate &signOnRate, bool signOn, const Rate &scanRate)
{
    // Stays 0 when the device is taken as it is, so its unknown rate does not match a real scan
    // rate and is programmed below.
    double rate = 0;  // the rate the device runs at, when this session set it
    if (signOn || !KD_DeviceCheckSignedOn(handle_)) {
        if (!KD_DeviceSignOn(handle_, signOnRate.achievable)) {
            char text[96];
            std::snprintf(text, sizeof text, "sign-on to device %u at %g Hz failed: ", device_.number,
                          signOnRate.achievable);
            throw Failure(text + whyFailed(handle_));
        }
        rate = KD_DeviceRate(handle_);
    }
    // Signing on at the scan rate already set it, so a second command is spared; the comparison is
    // exact, and a rate that differs at all is programmed.
    if (rate == scanRate.achievable) return;
    rate = scanRate.achievable;
    if (!KD_DeviceSetRate(handle_, &rate)) {
        char text[96];
        std::snprintf(text, sizeof text, "setting the rate of device %u to %g Hz failed: ", device_.number, rate);
        throw Failure(text + whyFailed(handle_));
    }
}

}  // namespace kdusb
