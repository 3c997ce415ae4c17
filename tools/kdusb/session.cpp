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

Rate rateFor(double requested)
{
    return {requested, kdhost::achievableRate(requested)};
}

Session::Session(const ConnectOptions &options) : verbose_(options.verbose)
{
    AllowPrintf(verbose_ ? 1 : 0);
    const Rate rate = options.rate ? *options.rate : rateFor(kdhost::kDefaultRateHz);
    device_ = kdhost::openDevice(options.device, debug());
    // The device is asked for its state only when no sign-on was requested. In the other branch
    // rate_ stays empty, since no rate was programmed.
    if (options.signOn || !kdhost::answersAsSignedOn()) {
        signOn(rate);
    } else {
        kdhost::adoptSignedOnDevice();
        usDeviceID = device_.number;
    }
}

Session::~Session()
{
    closeDev();
}

void Session::signOn(const Rate &rate)
{
    // When the constructor makes this call, a throw means the destructor will not run, so the
    // device is closed here before the error is passed on.
    try {
        rate_ = kdhost::signOn(device_.number, rate.achievable);
    } catch (...) {
        closeDev();
        throw;
    }
    signedOnNow_ = true;
}

void Session::setRate(const Rate &requested)
{
    // A local copy, because EX_SendRate writes its result back through the pointer.
    double rate = requested.achievable;
    // Called for its side effect of setting the library's global flag.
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
    // Reached only on success, so a failed call leaves the previously recorded rate in place.
    rate_ = rate;  // EX_SendRate gives back the achievable rate
}

unsigned char Session::debug() const
{
    bDBG = verbose_ ? 1 : 0;  // EX_SignOn and others clear it: set it again for each call
    return bDBG;
}

}  // namespace kdusb
