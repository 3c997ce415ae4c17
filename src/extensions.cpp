// SPDX-License-Identifier: MIT
// The library's extensions: every device of the family listed with its
// strings, and any of them opened by number or by bus and address.
#include "internal.h"


#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

// Lists the USB devices with vendor DEVICE_VENDOR_ID, opens one of them, and tells who holds one.
// Each entry point initialises libusb, takes a fresh DeviceList and filters it with familyDevice.
// An open picks its target, closes the earlier device, then opens, claims and quiets the new one
// before storing it in dev().hDevice_global. The listing and the holder query compare against that
// handle to recognise the device this program already has open. Failure reasons go to
// KD_OpenFailure through openFails, or to KD_LastError.
static_assert(sizeof(KD_DeviceInfo) == 164 && alignof(KD_DeviceInfo) == 2);
// Hosts see this struct as raw memory, so its layout must not move. The offsets add up without
// padding: 4 + 32 for the path gives 36, + 64 for the serial gives 100, + 64 for the product gives
// 164.
static_assert(offsetof(KD_DeviceInfo, usNumber) == 0 && offsetof(KD_DeviceInfo, bBus) == 2 &&
              offsetof(KD_DeviceInfo, bAddress) == 3 && offsetof(KD_DeviceInfo, szPortPath) == 4 &&
              offsetof(KD_DeviceInfo, szSerial) == 36 && offsetof(KD_DeviceInfo, szProduct) == 100);

namespace {

using kd::say;
using kd::sayf;

// libusb's default context, initialised once as the other entry points do it
// (they never release it either); the status goes into iRetCode.
int initLibusb()
{
    // Only a success is remembered, so a failed initialisation is tried again by the next call.
    // Once it has succeeded, later calls return 0 and leave iRetCode as it was.
    static bool initialised = false;
    if (initialised) return 0;
    const int status = libusb_init(nullptr);
    kd::storeShared(dev().iRetCode, status);
    initialised = status == 0;
    return status;
}

// Enumeration can fail for a moment: kListTries and kListPause (bounds.h).
using kd::kListPause;
using kd::kListTries;

// A fresh device list that frees itself, whatever road the caller leaves by.
class DeviceList {
public:
    // The pause grows with each try: kListPause, then twice that, and so on, with none after the
    // last try. If every try fails, count_ keeps the negative libusb error for the caller to
    // report.
    DeviceList()
    {
        for (int tries = 1;; ++tries) {
            count_ = libusb_get_device_list(nullptr, &list_);
            if (count_ >= 0 || tries == kListTries) return;
            list_ = nullptr;
            std::this_thread::sleep_for(kListPause * tries);
        }
    }
    ~DeviceList()
    {
        // The 1 also drops the list's reference on each device, so a pointer taken from the list
        // must not outlive it unless an open handle keeps the device alive.
        if (list_) libusb_free_device_list(list_, 1);
    }
    // A copy would free the same list a second time.
    DeviceList(const DeviceList &) = delete;
    DeviceList &operator=(const DeviceList &) = delete;

    ssize_t count() const { return count_; }
    libusb_device *operator[](ssize_t i) const { return list_[i]; }

private:
    libusb_device **list_ = nullptr;
    ssize_t count_ = 0;
};

// A failed open: its reason for KD_OpenFailure, and "KD_OpenDevice: REASON" under F+D.
__attribute__((format(printf, 2, 3))) unsigned char openFails(bool gate, const char *format, ...)
{
    char why[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, sizeof why, format, args);
    va_end(args);
    kd::setOpenFailure(why);
    sayf(gate, "KD_OpenDevice: %s\n", why);
    return 0;
}

// A listing's failure: -1, its reason for KD_LastError.
int32_t listFails(const char *why)
{
    kd::setLastError(why);
    return -1;
}

// Callers may use *d only after a true result; the vendor is looked at only once the descriptor
// was read.
bool familyDevice(libusb_device *device, libusb_device_descriptor *d)
{
    return libusb_get_device_descriptor(device, d) == 0 && d->idVendor == DEVICE_VENDOR_ID;
}

// Bus 1 with ports 2 and 4 gives "1-2.4". A device without port numbers, or a failed query, gives
// an empty string.
void portPath(libusb_device *device, char (&out)[32])
{
    out[0] = '\0';
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    if (n <= 0) return;
    int used = std::snprintf(out, sizeof out, "%u", libusb_get_bus_number(device));
    // snprintf returns the length it wanted, not what it wrote, so used can pass the buffer's end.
    // Testing it before each step keeps the remaining size from wrapping round to a huge unsigned
    // value.
    for (int i = 0; i < n && used > 0 && used < static_cast<int>(sizeof out); ++i)
        used += std::snprintf(out + used, sizeof out - used, "%c%u", i == 0 ? '-' : '.', ports[i]);
    if (used >= static_cast<int>(sizeof out)) out[0] = '\0';  // cut short: better none than a wrong one
}

// A string descriptor as ASCII; "" when the device has none or does not answer.
void readString(libusb_device_handle *handle, uint8_t index, char (&out)[64])
{
    out[0] = '\0';
    if (!handle || index == 0) return;
    const int n = libusb_get_string_descriptor_ascii(handle, index, reinterpret_cast<unsigned char *>(out),
                                                     static_cast<int>(sizeof out));
    // n is a byte count or a negative error. An error, or a count that leaves no room for the
    // terminator, becomes an empty string.
    out[n > 0 && n < static_cast<int>(sizeof out) ? n : 0] = '\0';
}

// The strings need an open handle: the library's own when it has this device open, else a probe
// closed again at the end. If the probe cannot be opened, the strings stay empty but number, bus,
// address and path are still filled in.
void describe(libusb_device *device, const libusb_device_descriptor &d, KD_DeviceInfo *info)
{
    std::memset(info, 0, sizeof *info);
    info->usNumber = d.bcdDevice;
    info->bBus = libusb_get_bus_number(device);
    info->bAddress = libusb_get_device_address(device);
    portPath(device, info->szPortPath);
    libusb_device_handle *open = dev().hDevice_global;
    // Comparing pointers works because libusb keeps one libusb_device object per device while the
    // open handle references it.
    const bool isOpen = open && libusb_get_device(open) == device;
    libusb_device_handle *probe = nullptr;
    if (!isOpen && libusb_open(device, &probe) != 0) probe = nullptr;
    libusb_device_handle *handle = isOpen ? open : probe;
    readString(handle, d.iSerialNumber, info->szSerial);
    readString(handle, d.iProduct, info->szProduct);
    if (probe) kd::closeHandle(probe);
}

}  // namespace

extern "C" {

// Returns how many devices were found, which may exceed how many were written: with three present
// and maxDevices 2, two entries are filled and the result is 3. A null array with maxDevices 0
// just counts.
int32_t KD_ListDevices(KD_DeviceInfo *devices, int32_t maxDevices)
{
    if (kd::refuseDuringScan("KD_ListDevices")) return listFails("KD_ListDevices refused: a scan is running");
    if (maxDevices < 0 || (maxDevices > 0 && !devices))
        return listFails(maxDevices < 0 ? "KD_ListDevices refused: maxDevices is negative"
                                        : "KD_ListDevices refused: devices is null");
    if (initLibusb() < 0) return listFails("KD_ListDevices: cannot initialise libusb");
    const DeviceList list;
    if (list.count() < 0) {
        kd::storeShared(dev().iRetCode, static_cast<int32_t>(list.count()));
        kd::setLastErrorf("KD_ListDevices: cannot list the USB devices (%s)",
                          libusb_error_name(static_cast<int>(list.count())));
        return -1;
    }
    int32_t found = 0;
    for (ssize_t i = 0; i < list.count(); ++i) {
        libusb_device_descriptor d{};
        if (!familyDevice(list[i], &d)) continue;
        if (found < maxDevices) describe(list[i], d, &devices[found]);
        ++found;
    }
    return found;
}

// Bus 0 selects by number, taking the first match in the list; any other bus selects by bus and
// address and ignores number.
unsigned char KD_OpenDevice(uint16_t number, uint8_t bus, uint8_t address, unsigned char debug)
{
    if (kd::refuseDuringScan("KD_OpenDevice")) {
        kd::setLastError("KD_OpenDevice refused: a scan is running");
        return 0;
    }
    const bool p = kd::printsWithDebug(debug);
    if (initLibusb() < 0) return openFails(p, "cannot initialise libusb");
    const DeviceList list;
    if (list.count() < 0) {
        kd::storeShared(dev().iRetCode, static_cast<int32_t>(list.count()));
        return openFails(p, "cannot list the USB devices (%s)", libusb_error_name(static_cast<int>(list.count())));
    }
    libusb_device *target = nullptr;
    for (ssize_t i = 0; i < list.count() && !target; ++i) {
        libusb_device_descriptor d{};
        if (!familyDevice(list[i], &d)) continue;
        const bool wanted =
            bus == 0 ? d.bcdDevice == number
                     : libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address;
        if (wanted) target = list[i];
    }
    if (!target) {
        kd::storeShared(dev().iRetCode, static_cast<int32_t>(LIBUSB_ERROR_NOT_FOUND));
        if (bus == 0) return openFails(p, "no device of the family with number %u is on the bus", number);
        return openFails(p, "no device of the family is at bus %u address %u", bus, address);
    }
    // This waits until the target is found, so a failed lookup leaves the current device open. It
    // must precede the open, because reopening the same device would collide with this program's
    // own claim. The list still holds target's reference meanwhile.
    closeDev();
    const unsigned busNumber = libusb_get_bus_number(target), deviceAddress = libusb_get_device_address(target);
    libusb_device_handle *handle = nullptr;
    const int status = libusb_open(target, &handle);
    if (status < 0) {
        kd::storeShared(dev().iRetCode, status);
        return openFails(p, "cannot open the device at bus %u address %u (%s)", busNumber, deviceAddress,
                         libusb_error_name(status));
    }
    // Ours before anything is sent, read, quieted or reset: a device that
    // another program holds is left to it untouched.
    if (!kd::takeOwnership(handle, p)) return 0;
    // Nothing it sends is a reply until it is quiet.
    const kd::Quieting q = kd::quietDevice(handle);
    // From here the new device is given up: its handle is closed, and exchanges refuse until a
    // later open or sign-on clears the mark.
    if (!q.quiet) {
        kd::closeHandle(handle);
        kd::markMayStream("it could not be quieted when opened");
        kd::storeShared(dev().iRetCode, static_cast<int32_t>(q.status));
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(target, &d);
        if (q.ignoresEndScan)
            return openFails(p, "device %u keeps streaming and ignores the end-scan command; unplug it or power it off",
                             d.bcdDevice);
        return openFails(p, "the device at bus %u address %u sends unasked and could not be quieted: %s (%s); "
                         "it is not opened", busNumber, deviceAddress, q.why, libusb_error_name(q.status));
    }
    if (q.wasSending)
        sayf(p,
             "KD_OpenDevice: the device at bus %u address %u was sending unasked; CMD_END_SCAN quieted it (%lu "
             "records dropped)\n",
             busNumber, deviceAddress, q.dropped);
    kd::clearMayStream();
    kd::setOpenFailure(nullptr);
    // The handle is stored last, so the failure paths above never publish a device that is
    // unclaimed or not quiet.
    dev().hDevice_global = handle;
    return 1;
}

// Returns 1 when the device is held, 0 when it is free and -1 on failure. A result of 1 with pid 0
// means it is held by a process that could not be identified.
int32_t KD_DeviceHolder(uint8_t bus, uint8_t address, int32_t *pid, char *program, int32_t programSize)
{
    // The outputs are cleared before any check, so a failure or a free device leaves pid 0 and an
    // empty name.
    if (pid) *pid = 0;
    if (program && programSize > 0) program[0] = '\0';
    if (programSize < 0 || (programSize > 0 && !program))
        return listFails("KD_DeviceHolder refused: the program's room is negative, or program is null");
    if (initLibusb() < 0) return listFails("KD_DeviceHolder: cannot initialise libusb");
    const DeviceList list;
    libusb_device *target = nullptr;
    for (ssize_t i = 0; i < list.count() && !target; ++i)
        if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address) target = list[i];
    libusb_device_descriptor d{};
    // The address alone may belong to some other vendor's device, which is reported as not found.
    // A failed listing ends here too, since the loop then finds no target.
    if (!target || !familyDevice(target, &d)) {
        kd::setLastErrorf("KD_DeviceHolder: no device of the family is at bus %u address %u", bus, address);
        return -1;
    }
    kd::DeviceHolder h;
    libusb_device_handle *open = dev().hDevice_global;
    if (open && libusb_get_device(open) == target) {
        // The library's own handle is recognised first, so no probe is opened on a device it
        // already holds.
        h = kd::thisProgram();
    } else if (h = kd::findHolder(target, false); h.pid == 0) {
        // No process shows it open (another user's would not show): a claim
        // tells. One that another file holds is refused without touching the
        // holder; a free interface is claimed for a moment and let go.
        libusb_device_handle *probe = nullptr;
        if (libusb_open(target, &probe) != 0) return listFails("KD_DeviceHolder: the device cannot be opened to ask");
        const int status = libusb_claim_interface(probe, 0);
        // Closing also releases a claim that succeeded, so the device is free again before the
        // answer is given.
        kd::closeHandle(probe);
        if (status == 0) return 0;
        if (status != LIBUSB_ERROR_BUSY) return listFails("KD_DeviceHolder: the device's claim cannot be asked for");
    }
    if (pid) *pid = static_cast<int32_t>(h.pid);
    if (program && programSize > 0) std::snprintf(program, static_cast<std::size_t>(programSize), "%s", h.program);
    return 1;
}

}  // extern "C"
