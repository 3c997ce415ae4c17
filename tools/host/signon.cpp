// SPDX-License-Identifier: MIT
#include "signon.h"

#include <KD_USB2.h>

#include <cstdio>

#include "constants.h"
#include "failure.h"

namespace kdhost {

// Wraps the library's connect check, rate calculation and sign-on, and sets the library globals
// that go with them.
bool answersAsSignedOn()
{
    int32_t status = 0;
    return hDevice_global && checkDevConnect(hDevice_global, &status) != 0;
}

void adoptSignedOnDevice()
{
    fSignedOn = 1;
}

double achievableRate(double requested)
{
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(requested >= kMinRateHz && requested <= kMaxRateHz)) {
        char text[120];
        std::snprintf(text, sizeof text, "rate %g Hz is outside the device's range, %g to %g Hz", requested, kMinRateHz,
                      kMaxRateHz);
        throw UsageError(text);
    }
    double rate = requested;
    // rate goes in as the request and comes back as the calculated rate.
    EX_GetCalculatedRate(0, &rate);
    return rate;
}

double signOn(uint16_t number, double rate)
{
    if (!EX_SignOn(number, 0, rate)) {
        char text[96];
        std::snprintf(text, sizeof text, "sign-on to device %u at %g Hz failed: ", number, rate);
        throw Failure(text + usbStatusText(iErr));
    }
    // Reached only after a successful sign-on, since a failure throws above.
    usDeviceID = number;
    bSingleChanScanChan = 0;
    return rate;
}

}  // namespace kdhost
