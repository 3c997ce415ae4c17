// SPDX-License-Identifier: MIT
// The umockdev testbed: one sysfs USB device and one device node per
// simulated device, in the order in which libusb lists them.
#include <glib.h>
#include <umockdev.h>

#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "kdsim.h"
#include "usbfs_device.h"

namespace kdsim {

namespace {

constexpr unsigned kBusNumber = 1;
// The two digits last for up to 90 devices, where the first one gets port 10 + 89 = 99.
constexpr unsigned kFirstPort = 10;  // two-digit ports keep the sysfs names the same length

// The result is cut at 255 characters, so it serves short names and numbers; the identity strings
// are joined with + instead.
__attribute__((format(printf, 1, 2))) std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Takes ownership of a GLib string and frees it after copying. Null becomes an empty string, which
// is how add() notices a failed device creation.
std::string takeGstring(gchar *s)
{
    std::string r = s ? s : "";
    g_free(s);
    return r;
}

// A foreign device ignores the serial in its spec and is numbered by position, so index 3 gives
// OTHER0003. A family device without a serial gets one from its number, so two such devices with
// equal numbers share it.
UsbIdentity identityFor(const DeviceSpec &deviceSpec, std::size_t index)
{
    if (deviceSpec.foreign)
        return {kForeignVendorId,
                kForeignProductId,
                deviceSpec.number,
                "Other Vendor",
                "Unrelated USB device (simulated)",
                fmt("OTHER%04zu", index)};
    return {kFamilyVendorId,
            kFamilyProductId,
            deviceSpec.number,
            "KD",
            "KD-USB2 data acquisition (simulated)",
            deviceSpec.serial.empty() ? fmt("KD%u", unsigned{deviceSpec.number}) : deviceSpec.serial};
}

}  // namespace

// Owns the testbed and one slot per device. The constructor fills the slots and they keep their
// positions until the destructor clears them; unplugging only changes the state inside a slot.
// That is why listeners can hold an index or a raw pointer.
struct Bus::Impl {
    // usbfs is built on a reference to the model, so it must stay declared after it: members are
    // destroyed in reverse order. The unique_ptrs keep both addresses fixed when the slot is moved
    // into the vector.
    struct Slot {
        std::unique_ptr<DeviceModel> model;
        std::unique_ptr<UsbfsDevice> usbfs;
        std::string syspath;
        std::string devnode;
        bool plugged = true;
    };

    UMockdevTestbed *testbed = nullptr;
    // One time origin is handed to every model and used by seconds(), so their times can be
    // compared.
    DeviceModel::Clock::time_point epoch = DeviceModel::Clock::now();
    std::vector<Slot> slots;
    mutable std::mutex mu;

    void add(const DeviceSpec &deviceSpec, std::size_t index, std::size_t count, double clockScale);
};

// libusb (through udev) enumerates the sysfs devices sorted by name and
// lists them in reverse: so the first device in bus order gets the highest port.
void Bus::Impl::add(const DeviceSpec &deviceSpec, std::size_t index, std::size_t count, double clockScale)
{
    // With three devices, index 0 gets port 12 and index 2 gets port 10.
    const unsigned port = kFirstPort + static_cast<unsigned>(count - 1 - index);
    const unsigned devnum = 2 + static_cast<unsigned>(index);
    const UsbIdentity id = identityFor(deviceSpec, index);
    // Linux reserves 128 minors per USB bus, counted from device number 1, so device 2 on bus 1
    // has minor 1.
    const unsigned minorN = (kBusNumber - 1) * 128 + devnum - 1;
    const std::string name = fmt("usb%u/%u-%u", kBusNumber, kBusNumber, port);
    const std::string devnode = fmt("/dev/bus/usb/%03u/%03u", kBusNumber, devnum);
    // sysfs values end in a newline, as the kernel writes them
    const std::string busnum = fmt("%u\n", kBusNumber), devnumS = fmt("%u\n", devnum),
                      vendor = fmt("%04x\n", id.vendor), product = fmt("%04x\n", id.product),
                      release = fmt("%04x\n", id.release), manufacturer = id.manufacturer + "\n",
                      productName = id.productName + "\n", serial = id.serial + "\n", dev = fmt("189:%u\n", minorN),
                      busnumP = fmt("%03u", kBusNumber), devnumP = fmt("%03u", devnum), minor = fmt("%u", minorN),
                      productP = fmt("%x/%x/%x", id.vendor, id.product, id.release);
    // Two lists of name and value pairs follow the null parent: sysfs attributes, then udev
    // properties. Each ends with its own nullptr, so an entry must be added as a pair and on the
    // right side of the middle one.
    const std::string syspath = takeGstring(umockdev_testbed_add_device(
        testbed, "usb", name.c_str(), nullptr, "busnum", busnum.c_str(), "devnum", devnumS.c_str(), "speed", "480\n",
        "idVendor", vendor.c_str(), "idProduct", product.c_str(), "bcdDevice", release.c_str(), "bConfigurationValue",
        "1\n", "bNumConfigurations", "1\n", "bNumInterfaces", " 1\n", "bMaxPacketSize0", "64\n", "version", " 2.00\n",
        "manufacturer", manufacturer.c_str(), "product", productName.c_str(), "serial", serial.c_str(), "dev",
        dev.c_str(), nullptr, "DEVNAME", devnode.c_str(), "DEVTYPE", "usb_device", "SUBSYSTEM", "usb", "BUSNUM",
        busnumP.c_str(), "DEVNUM", devnumP.c_str(), "MAJOR", "189", "MINOR", minor.c_str(), "PRODUCT", productP.c_str(),
        "TYPE", "0/0/0", nullptr));
    if (syspath.empty()) throw std::runtime_error("kdsim: cannot add the sysfs device " + name);

    UsbDescriptors descriptors(id);
    // The blob has to be taken here, because descriptors is moved into the UsbfsDevice further
    // down.
    const auto blob = descriptors.sysfsBlob();
    umockdev_testbed_set_attribute_binary(testbed, syspath.c_str(), "descriptors", const_cast<guint8 *>(blob.data()),
                                          static_cast<int>(blob.size()));

    Slot slot;
    slot.model = std::make_unique<DeviceModel>(deviceSpec, clockScale, epoch);
    // The node file is created below the testbed's root directory, while umockdev is given the
    // plain /dev path that clients open.
    const std::string root = takeGstring(umockdev_testbed_get_root_dir(testbed));
    const std::string nodePath = root + devnode;
    g_mkdir_with_parents(takeGstring(g_path_get_dirname(nodePath.c_str())).c_str(), 0755);
    slot.usbfs =
        std::make_unique<UsbfsDevice>(*slot.model, std::move(descriptors), static_cast<uint8_t>(devnum), nodePath);
    GError *err = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, devnode.c_str(), slot.usbfs->handler(), &err)) {
        std::string msg = std::string("kdsim: attach_ioctl: ") + (err ? err->message : "?");
        g_clear_error(&err);
        throw std::runtime_error(msg);
    }
    slot.syspath = syspath;
    slot.devnode = devnode;
    // Reached only when every step has succeeded, so slots holds no device without an ioctl
    // handler.
    slots.push_back(std::move(slot));
}

Bus::Bus(std::vector<DeviceSpec> devices, double clockScale) : impl_(std::make_unique<Impl>())
{
    if (!preloadActive())
        throw std::runtime_error("kdsim::Bus needs LD_PRELOAD=libumockdev-preload.so.0 (see kdusb-sim)");
    impl_->testbed = umockdev_testbed_new();  // sets UMOCKDEV_DIR for this process
    impl_->slots.reserve(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) impl_->add(devices[i], i, devices.size(), clockScale);
    // Listeners are connected in a second pass, when all slots are in place, since unplug() looks
    // its slot up by index.
    for (std::size_t i = 0; i < impl_->slots.size(); ++i) {
        UsbfsDevice *usbfs = impl_->slots[i].usbfs.get();
        impl_->slots[i].model->setDataListener([usbfs] { usbfs->deliver(); });
        impl_->slots[i].model->setDisconnectListener([this, i] { unplug(i); });
    }
}

// The order matters: stop the models, detach the handlers while their UsbfsDevice objects still
// exist, then destroy the slots, and release the testbed last. Detach errors are dropped because a
// destructor must not throw.
Bus::~Bus()
{
    for (auto &s : impl_->slots) s.model->stop();  // no listener runs past this point
    for (auto &s : impl_->slots) {
        GError *err = nullptr;
        umockdev_testbed_detach_ioctl(impl_->testbed, s.devnode.c_str(), &err);
        g_clear_error(&err);
    }
    impl_->slots.clear();
    g_object_unref(impl_->testbed);
}

std::size_t Bus::size() const
{
    return impl_->slots.size();
}

// The reference stays valid after an unplug, since the slot keeps its model until the Bus is
// destroyed. A bad index throws std::out_of_range.
DeviceModel &Bus::device(std::size_t index)
{
    return *impl_->slots.at(index).model;
}

std::string Bus::devnode(std::size_t index) const
{
    return impl_->slots.at(index).devnode;
}

bool Bus::plugged(std::size_t index) const
{
    std::lock_guard lk(impl_->mu);
    return impl_->slots.at(index).plugged;
}

// Can be called directly or from a model's disconnect listener; a second call for the same device
// does nothing. The mutex is not recursive and is held to the end, so nothing called from here may
// call plugged() or unplug() on the same thread.
void Bus::unplug(std::size_t index)
{
    std::lock_guard lk(impl_->mu);
    auto &s = impl_->slots.at(index);
    if (!s.plugged) return;
    s.plugged = false;
    s.model->markUnplugged();
    s.usbfs->unplug();
    // The uevent needs the sysfs directory: umockdev reads DEVNAME from it.
    umockdev_testbed_uevent(impl_->testbed, s.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(impl_->testbed, s.syspath.c_str());
}

// Real elapsed time since the epoch; clockScale is not applied here.
double Bus::seconds() const
{
    return std::chrono::duration<double>(DeviceModel::Clock::now() - impl_->epoch).count();
}

bool Bus::preloadActive()
{
    // The name is matched anywhere in the variable, so a full path or a list with other libraries
    // also counts.
    const char *p = std::getenv("LD_PRELOAD");
    return p && std::strstr(p, "libumockdev-preload");
}

}  // namespace kdsim
