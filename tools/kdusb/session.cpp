#include "session.h"

#include <KD_USB2.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "failure.h"
#include "read_sizing.h"

namespace kdusb {

namespace {

struct BusEntry {
    FamilyDevice device;
    std::size_t position;  // index in the library's device list
};

std::string vendorText()
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(DEVICE_VENDOR_ID));
    return text;
}

// Enumerates through the library (checkConnectKadmor leaves the list in devs).
std::vector<BusEntry> enumerate()
{
    unsigned char present = 0, matches = 0;
    checkConnectKadmor(0, &present, &matches);
    if (!devs) {
        if (cnt > 0) throw Failure("cannot read a USB device descriptor: " + usbStatusText(iRetCode));
        throw Failure("cannot initialise libusb: " + usbStatusText(iRetCode < 0 ? iRetCode : static_cast<int>(cnt)));
    }
    if (cnt < 0) throw Failure("cannot list the USB devices: " + usbStatusText(static_cast<int>(cnt)));
    std::vector<BusEntry> found;
    for (std::size_t i = 0; i < static_cast<std::size_t>(cnt) && devs[i]; ++i) {
        libusb_device_descriptor d{};
        const int status = libusb_get_device_descriptor(devs[i], &d);
        if (status < 0) throw Failure("cannot read a USB device descriptor: " + usbStatusText(status));
        if (d.idVendor != DEVICE_VENDOR_ID) continue;
        found.push_back({{d.bcdDevice, libusb_get_bus_number(devs[i]), libusb_get_device_address(devs[i])}, i});
    }
    return found;
}

std::string numbersText(const std::vector<BusEntry> &entries)
{
    std::string text;
    for (const BusEntry &e : entries) text += (text.empty() ? "" : ", ") + std::to_string(e.device.number);
    return text;
}

// The library opens the first device of the family, and on a second call the
// entry listed right after it: only those two can be reached.
bool reachable(const std::vector<BusEntry> &entries, const BusEntry &target)
{
    const BusEntry &first = entries.front();
    return target.position == first.position || target.position == first.position + 1;
}

// Why libusb would not open the device: its own status, for the message.
int openStatus(const BusEntry &target)
{
    enumerate();
    libusb_device_handle *probe = nullptr;
    const int status = libusb_open(devs[target.position], &probe);
    if (status == 0) libusb_close(probe);
    return status;
}

std::string whereText(const FamilyDevice &d)
{
    char text[64];
    std::snprintf(text, sizeof text, "device %u (bus %03u, address %03u)", d.number, d.bus, d.address);
    return text;
}

}  // namespace

std::vector<FamilyDevice> listFamilyDevices()
{
    std::vector<FamilyDevice> devices;
    for (const BusEntry &e : enumerate()) devices.push_back(e.device);
    return devices;
}

double achievableRate(double requested)
{
    if (!(requested >= kMinRateHz && requested <= kMaxRateHz)) {
        char text[120];
        std::snprintf(text, sizeof text, "rate %g Hz is outside the device's range, %g to %g Hz", requested, kMinRateHz,
                      kMaxRateHz);
        throw Failure(text);
    }
    double rate = requested;
    EX_GetCalculatedRate(0, &rate);
    return rate;
}

Session::Session(const ConnectOptions &options) : verbose_(options.verbose)
{
    AllowPrintf(verbose_ ? 1 : 0);
    const double rate = achievableRate(options.rate);
    const std::vector<BusEntry> entries = enumerate();
    if (entries.empty()) throw Failure("no device of the family (vendor id " + vendorText() + ") is on the USB bus");
    number_ = options.number.value_or(entries.front().device.number);
    const auto target =
        std::find_if(entries.begin(), entries.end(), [&](const BusEntry &e) { return e.device.number == number_; });
    if (target == entries.end())
        throw Failure("device number " + std::to_string(number_) +
                      " is not on the bus (devices of the family: " + numbersText(entries) + ")");
    if (!reachable(entries, *target))
        throw Failure("device number " + std::to_string(number_) +
                      " is on the bus, but the library opens only the first device of the family or the one "
                      "listed right after it (bus order: " +
                      numbersText(entries) + ")");

    uint16_t number = number_;
    bool opened = initUsbLib(&number, debug()) != 0;
    if (!opened && hDevice_global) opened = initUsbLib(&number, debug()) != 0;
    if (!opened) {
        closeDev();
        const int status = openStatus(*target);
        std::string line = "cannot open " + whereText(target->device) + ": " + usbStatusText(status);
        if (status == LIBUSB_ERROR_ACCESS)
            line += "; install the udev rules or join the plugdev group (README, \"Using a real device\")";
        throw Failure(line);
    }

    if (!EX_SignOn(number_, 0, rate)) {
        const int status = iErr;
        closeDev();
        char text[96];
        std::snprintf(text, sizeof text, "sign-on to device %u at %g Hz failed: ", number_, rate);
        throw Failure(text + usbStatusText(status));
    }
    rate_ = rate;
    usDeviceID = number_;
    bSingleChanScanChan = 0;
}

Session::~Session()
{
    closeDev();
}

unsigned char Session::debug() const
{
    bDBG = verbose_ ? 1 : 0;  // EX_SignOn and others clear it: set it again for each call
    return bDBG;
}

}  // namespace kdusb
