// SPDX-License-Identifier: MIT
#include "session.h"

#include <KD_USB2.h>

#include <cstdio>

#include "constants.h"
#include "failure.h"
#include "progress_line.h"
#include "signon.h"

namespace kdusb {

using kdhost::Failure;

Session::Session(const ConnectOptions &options) : verbose_(options.verbose)
{
    AllowPrintf(verbose_ ? 1 : 0);
    const double requested = options.rate.value_or(kdhost::kDefaultRateHz);
    kdhost::achievableRate(requested);  // a bad --rate is refused before the device is touched
    device_ = kdhost::openDevice(options.device, debug());
    if (options.signOn || !kdhost::answersAsSignedOn()) {
        signOn(requested);
    } else {
        kdhost::adoptSignedOnDevice();
        usDeviceID = device_.number;
    }
}

Session::~Session()
{
    closeDev();
}

void Session::signOn(double requested)
{
    try {
        rate_ = kdhost::signOn(device_.number, requested);
    } catch (...) {
        closeDev();
        throw;
    }
    signedOnNow_ = true;
}

void Session::setRate(double requested)
{
    double rate = kdhost::achievableRate(requested);
    debug();
    char waiting[120];
    std::snprintf(waiting, sizeof waiting, "kdusb: setting device %u to %.4f Hz: 2 s for the rate to settle...",
                  device_.number, rate);
    const WaitNotice notice(waiting);  // the library waits before it sends the rate
    if (!EX_SendRate(device_.number, &rate)) {
        char text[96];
        std::snprintf(text, sizeof text, "setting the rate of device %u to %g Hz failed: ", device_.number, rate);
        throw Failure(text + kdhost::usbStatusText(iErr));
    }
    rate_ = rate;  // EX_SendRate gives back the achievable rate
}

unsigned char Session::debug() const
{
    bDBG = verbose_ ? 1 : 0;  // EX_SignOn and others clear it: set it again for each call
    return bDBG;
}

}  // namespace kdusb
