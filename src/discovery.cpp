// SPDX-License-Identifier: MIT
// Enumeration, opening, the connect check and closing.
#include "internal.h"
#include "stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

using kd::printsAllowed;
using kd::printsWithDeviceDebug;
using kd::printsWithDebug;
using kd::say;
using kd::sayf;

// Replaces devs with a fresh list, releasing the one it held.
void adoptList(libusb_device **list)
{
    if (devs && devs != list) libusb_free_device_list(devs, 1);
    devs = list;
}

// Releases the list in devs and forgets it, so that nobody reads freed memory.
void releaseList()
{
    if (devs) libusb_free_device_list(devs, 1);
    devs = nullptr;
}

void printVendorLine(bool gate)
{
    char line[48];
    std::snprintf(line, sizeof line, "\n*** got idVendor: 0x%x", static_cast<unsigned>(DEVICE_VENDOR_ID));
    say(gate, line);
}

void printDescriptor(bool gate, const libusb_device_descriptor &d)
{
    sayf(gate, "\nDevice Descriptors: ");
    sayf(gate, "\n\tVendor ID : %x", d.idVendor);
    sayf(gate, "\n\tProduct ID : %x", d.idProduct);
    sayf(gate, "\n\tSerial Number : %x", d.iSerialNumber);
    sayf(gate, "\n\tSize of Device Descriptor : %d", d.bLength);
    sayf(gate, "\n\tType of Descriptor : %d", d.bDescriptorType);
    sayf(gate, "\n\tUSB Specification Release Number : %d", d.bcdUSB);
    sayf(gate, "\n\tDevice Release Number : %d", d.bcdDevice);
    sayf(gate, "\n\tDevice Class : %d", d.bDeviceClass);
    sayf(gate, "\n\tDevice Sub-Class : %d", d.bDeviceSubClass);
    sayf(gate, "\n\tDevice Protocol : %d", d.bDeviceProtocol);
    sayf(gate, "\n\tMax. Packet Size : %d", d.bMaxPacketSize0);
    sayf(gate, "\n\tNo. of Configuraions : %d\n", d.bNumConfigurations);
}

// Reads a descriptor, status into iRetCode.
int readDescriptor(libusb_device *device, libusb_device_descriptor *d)
{
    int status = libusb_get_device_descriptor(device, d);
    kd::storeShared(dev().iRetCode, status);
    return status;
}

}  // namespace

extern "C" {

unsigned char initUsbLib(const uint16_t *deviceNumber, unsigned char debug)
{
    // It may close the open device, which a running scan is using. It
    // exchanges nothing with the device, so a device that may still stream
    // does not stop it (nor does opening quiet the device).
    if (kd::refuseDuringScan("initUsbLib") || !deviceNumber) return 0;
    kd::setOpenFailure(nullptr);
    const bool p = printsWithDebug(debug);
    int status = libusb_init(nullptr);
    kd::storeShared(dev().iRetCode, status);
    if (status < 0) {
        say(p, "\nfailed to initialise libusb");
        return 0;
    }
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) {
        say(p, "\nThere are no USB devices on bus");
        return 0;
    }
    adoptList(list);

    unsigned index = 0;
    libusb_device *device = nullptr;
    libusb_device_descriptor desc{};
    for (;;) {
        device = list[index++];
        if (!device) return 0;
        if (readDescriptor(device, &desc) < 0) {
            say(p, "failed to get device descriptor");
            releaseList();
            return 0;
        }
        if (desc.idVendor == DEVICE_VENDOR_ID) break;
    }

    if (dev().hDevice_global) {
        say(p, "\n**hDevice_global != NULL");
        kd::closeHandle(dev().hDevice_global);
        dev().hDevice_global = nullptr;
        libusb_exit(nullptr);
        status = libusb_init(nullptr);
        kd::storeShared(dev().iRetCode, status);
        if (status < 0) {
            say(p, "\n**failed to initialise libusb after uninit");
            return 0;
        }
        say(p, "\n**success reinitialising libusb after uninit");
        device = list[index];
        if (!device) {
            sayf(p, "\n**dev = devs[%u]) == NULL\n", index);
            say(p, "\n**returning false");
            return 0;
        }
        if (readDescriptor(device, &desc) < 0) {
            say(p, "failed to get device descriptor");
            releaseList();
            return 0;
        }
        if (desc.idVendor != DEVICE_VENDOR_ID) return 0;
        printVendorLine(p);
    } else {
        say(p, "\n**hDevice_global == NULL");
    }
    printVendorLine(p);
    fDone = 1;

    libusb_device_handle *handle = nullptr;
    if (libusb_open(device, &handle) < 0) {
        say(p, "error opening device");
        releaseList();
        return 0;
    }
    // The device is ours before anything is sent; one that another program
    // holds is not opened at all (its transfers would interleave with ours).
    if (!kd::takeOwnership(handle, printsAllowed())) return 0;
    const bool match = *deviceNumber == desc.bcdDevice;
    printDescriptor(p, desc);
    dev().hDevice_global = handle;
    if (!match) return 0;
    sayf(p, "successfully connected to: %u\n", desc.bcdDevice);
    return 1;
}

unsigned char checkConnectKadmor(uint16_t deviceNumber, unsigned char *present, unsigned char *numberMatches)
{
    unsigned char presentLocal = 0, matchLocal = 0;
    if (!present) present = &presentLocal;
    if (!numberMatches) numberMatches = &matchLocal;
    *present = 0;
    *numberMatches = 0;
    int status = libusb_init(nullptr);
    kd::storeShared(dev().iRetCode, status);
    if (status < 0) {
        say(printsAllowed(), "\nfailed to initialise libusb");
        return 0;
    }
    libusb_device **list = nullptr;
    cnt = libusb_get_device_list(nullptr, &list);
    if (cnt < 0) return 0;
    adoptList(list);
    for (unsigned index = 0; list[index]; ++index) {
        libusb_device_descriptor desc{};
        if (readDescriptor(list[index], &desc) < 0) {
            say(printsWithDeviceDebug(), "failed to get device descriptor");
            releaseList();
            return 0;
        }
        if (desc.idVendor != DEVICE_VENDOR_ID) continue;
        printVendorLine(printsAllowed());
        *present = 1;
        if (deviceNumber == desc.bcdDevice) *numberMatches = 1;
        return 1;
    }
    return 0;
}

unsigned char checkDevConnect(libusb_device_handle *handle, int32_t *status)
{
    if (kd::refuseExchange("checkDevConnect") || !handle) return 0;
    if (kd::sendCommand(handle, CMD_CONNECT_CHECK, 0, kd::kCommandWriteMs) != 0) return kd::fail(status, 2);
    if (kd::sendCommand(handle, CMD_GET_CONVERSION, 0, kd::kCommandWriteMs) != 0) return kd::fail(status, 3);
    unsigned char *reply = kd::replyBuffer();
    std::fill_n(reply, kd::kReplySize, 0);
    if (kd::readReply(handle, reply, &dev().iLenOut, kd::kReplyReadMs) != 0) return kd::fail(status, 2);
    if (reply[26] == 0xFF) return kd::fail(status, 1);
    return 1;
}

unsigned char closeDev(void)
{
    // Closing under a running scan would orphan its reads: stop it first. The
    // device is taken in one step with the scan's claim, so that a scan that
    // starts meanwhile either is waited for or finds no device.
    kd::requestStreamStop();  // a stream's scan ends "requested"
    libusb_device_handle *handle = nullptr;
    bool asked = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kd::kScanStopBoundMs);
    while (!kd::takeDeviceUnlessScanning(&handle)) {
        if (!asked) kd::say(kd::printsAllowed(), "closeDev: stopping the running scan first");
        asked = true;
        kd::storeShared(dev().fContScanDone, static_cast<unsigned char>(1));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !kd::waitForScanToEnd(static_cast<unsigned>(left.count()))) {
            kd::say(kd::printsAllowed(), "closeDev refused: the scan did not end; the device stays open");
            return 0;
        }
    }
    kd::closeHandle(handle);
    // A stream's thread marks its end just after its scan let the device go:
    // a host that asks for the stream's status after closeDev sees it ended.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!kd::waitForStreamEnd(left.count() > 0 ? static_cast<unsigned>(left.count()) : 0))
        kd::say(kd::printsAllowed(), "closeDev: the stream has not marked its end yet");
    return 1;
}

unsigned char clearDevHandle(uint16_t)
{
    dev().hDevice_global = nullptr;
    return 1;
}

}  // extern "C"
