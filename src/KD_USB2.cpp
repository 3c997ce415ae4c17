// SPDX-License-Identifier: MIT
// The host's EX_ entry points: they act on hDevice_global and report through iErr.
#include "internal.h"

namespace {

// The signed-on test of the operations; a forgotten or closed device refuses too.
libusb_device_handle *signedOnDevice()
{
    return dev().fSignedOn ? dev().hDevice_global : nullptr;
}

// Here bDBG is written through kd::storeShared and read through kd::loadShared, not by plain
// access; keep to that pair.
void clearDebug()
{
    kd::storeShared(dev().bDBG, static_cast<unsigned char>(0));
}

// Sets fSignedOn to the outcome, so a failed attempt also ends an earlier sign-on. With no open
// handle it returns 0 and leaves iErr at 0, since sendSignon is not reached.
unsigned char signOn(uint16_t deviceNumber, unsigned char channel, double rate)
{
    clearDebug();
    dev().iErr = 0;
    libusb_device_handle *handle = dev().hDevice_global;
    const unsigned char ok = handle && sendSignon(handle, deviceNumber, channel, &rate, 0, &dev().iErr);
    dev().fSignedOn = ok;
    return ok;
}

}  // namespace

extern "C" {

unsigned char EX_ConnectAllDevices(unsigned char *connected, uint16_t *deviceNumber, double *rate)
{
    // Refused before anything changes: the host's values and fSignedOn stay as they are.
    if (kd::refuseDuringScan("EX_ConnectAllDevices") || !deviceNumber) return 0;
    const uint16_t number = *deviceNumber;
    if (initUsbLib(&number, 0)) {
        if (connected) *connected = 1;
        // A successful initUsbLib is enough to count as signed on here; signOn() is not called.
        dev().fSignedOn = 1;
        return 1;
    }
    // Failure zeroes the host's values through whichever pointers were given; success leaves the
    // number and rate as they were.
    if (connected) *connected = 0;
    *deviceNumber = 0;
    if (rate) *rate = 0.0;
    dev().fSignedOn = 0;
    return 0;
}

// Needs no device. The rate is both input and output: it becomes what calcRateCodes leaves in the
// copy, and the three code bytes are dropped. A null rate returns 1 with nothing done.
unsigned char EX_GetCalculatedRate(uint16_t deviceNumber, double *rate)
{
    if (!rate) return 1;
    unsigned char bLow, bMid, bHigh;
    double local = *rate;
    calcRateCodes(&bLow, &bMid, &bHigh, deviceNumber, &local);
    *rate = local;
    return 1;
}

unsigned char EX_SignOn(uint16_t deviceNumber, unsigned char channel, double rate)
{
    if (kd::refuseDuringScan("EX_SignOn")) return 0;
    return signOn(deviceNumber, channel, rate);
}

unsigned char EX_ConnectOneDevice(uint16_t deviceNumber, unsigned char channel, double rate)
{
    if (kd::refuseDuringScan("EX_ConnectOneDevice")) return 0;
    // A failed reset is only reported; the connection attempt goes on.
    if (dev().hDevice_global) {
        const unsigned char reset = resetDevFirmware(deviceNumber);
        kd::say(kd::printsWithDeviceDebug(), reset ? "firmware reset success" : "firmware reset failed");
    }
    // The handle is read afresh, so this opens the device both when there was none and when the
    // reset left none.
    if (!dev().hDevice_global && !initUsbLib(&deviceNumber, 0)) return 0;
    return signOn(deviceNumber, channel, rate);
}

unsigned char EX_SendRate(uint16_t deviceNumber, const double *rate)
{
    // Tested before clearDebug(), so a call refused here leaves bDBG alone.
    if (!dev().fSignedOn) return 0;
    clearDebug();
    libusb_device_handle *handle = signedOnDevice();
    if (!handle || !rate) return 0;
    double local = *rate;
    return sendRate(handle, deviceNumber, &local, 0, &dev().iErr) ? 1 : 0;
}

unsigned char EX_GetOneConversion(uint16_t deviceNumber, double *volts)
{
    libusb_device_handle *handle = signedOnDevice();
    if (!handle) return 0;
    unsigned char digitalInputs = 0;
    // Passes bDBG on instead of clearing it first, as EX_SendDAC also does. The digital inputs are
    // read but not returned.
    return getConversion(handle, deviceNumber, volts, &digitalInputs, kd::loadShared(dev().bDBG), &dev().iErr) ? 1 : 0;
}

unsigned char EX_GetDigin(uint16_t deviceNumber, unsigned char *digitalInputs)
{
    if (!dev().fSignedOn) return 0;
    clearDebug();
    libusb_device_handle *handle = signedOnDevice();
    if (!handle) return 0;
    unsigned char local = 0;
    if (!getDigitalInput(handle, deviceNumber, &local, 0, &dev().iErr)) return 0;
    if (digitalInputs) *digitalInputs = local;
    return 1;
}

// Selects the channel, then reads the digital inputs. A return of 0 can come from the second step,
// after the channel was already sent. Unlike EX_SendDigout, it clears bDBG even when not signed
// on.
unsigned char EX_SendChan(uint16_t deviceNumber, unsigned char channel, unsigned char *digitalInputs)
{
    clearDebug();
    libusb_device_handle *handle = signedOnDevice();
    if (!handle) return 0;
    if (!sendChan(handle, deviceNumber, channel, 0, &dev().iErr)) return 0;
    unsigned char local = 0;
    if (!getDigitalInput(handle, deviceNumber, &local, 0, &dev().iErr)) return 0;
    if (digitalInputs) *digitalInputs = local;
    return 1;
}

unsigned char EX_SendDigout(uint16_t deviceNumber, unsigned char value)
{
    if (!dev().fSignedOn) return 0;
    clearDebug();
    libusb_device_handle *handle = signedOnDevice();
    if (!handle) return 0;
    return setDigout(handle, deviceNumber, value, 0, &dev().iErr) ? 1 : 0;
}

unsigned char EX_SendDAC(uint16_t deviceNumber, double volts, unsigned char lowBits)
{
    libusb_device_handle *handle = signedOnDevice();
    if (!handle) return 0;
    return setDAC(handle, deviceNumber, lowBits, &volts, kd::loadShared(dev().bDBG), &dev().iErr) ? 1 : 0;
}

}  // extern "C"
