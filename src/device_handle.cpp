// SPDX-License-Identifier: MIT
// Device handles: one open device with state of its own, served by the same
// routines as the exported device, run on the handle's state (UseDevice).
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// Gives a host several open devices at once by running the library's single-device routines on a
// state chosen per call. KD_DeviceOpen fills a fresh state and registers it under a new handle.
// The calls that follow build a Call, which looks the handle up, points the thread's dev() at its
// state and, unless it is a stream call beside the others, takes the handle's lock; done() then
// stores the outcome for KD_DeviceFailure and KD_DeviceStatus. KD_DeviceClose empties the registry
// entry first, then stops the stream and closes the device.
struct KD_Device {
    int unused;  // the handle's address is its name; its state is in the registry
};

namespace kd {

namespace {

// A handle's device: its own copies of the exported variables, the state
// beside them, the lock that serves its calls one at a time, and what its
// last call left for KD_DeviceFailure and KD_DeviceStatus.
struct HandleDevice {
    // Must stay declared before state, which binds references to these members: they have to be
    // constructed before it and destroyed after it.
    DeviceVariables variables;
    DeviceState state{variables};
    std::mutex calls;
    // The bcdDevice of the device descriptor, read once at open and passed as the device number to
    // the EX_ routines.
    uint16_t number = 0;
    unsigned char debug = 0;
    std::mutex resultLock;  // the failure text is read from any thread
    char failure[256] = "";
    int32_t status = 0;
};

// Every handle ever given out. A closed one keeps its entry, empty, so that a
// call with it is told it is closed (its address is never given out again
// while the entry stays). The state lives while any call holds it.
std::mutex g_handlesLock;
// The map is allocated once and not destroyed, so a call made while the process exits still finds
// it. Hold g_handlesLock around every use of the returned reference.
std::unordered_map<const KD_Device *, std::shared_ptr<HandleDevice>> &handles()
{
    static auto *all = new std::unordered_map<const KD_Device *, std::shared_ptr<HandleDevice>>;
    return *all;
}

constexpr const char *kNullHandle = "the device handle is null";
constexpr const char *kClosedHandle = "the device handle is closed";
constexpr const char *kUnknownHandle = "not a device handle of this library";

// Returns the reason for a refusal, or null with *out set. The pointer is compared as a key and
// not dereferenced, so even a stray address gets an answer. Copying the shared_ptr under the lock
// keeps the state alive if another thread closes the handle right afterwards.
const char *lookupFailure(const KD_Device *handle, std::shared_ptr<HandleDevice> *out)
{
    if (!handle) return kNullHandle;
    const std::lock_guard lock(g_handlesLock);
    const auto it = handles().find(handle);
    if (it == handles().end()) return kUnknownHandle;
    if (!it->second) return kClosedHandle;
    *out = it->second;
    return nullptr;
}

// One call on a handle: the device found (or the call refused), its lock held
// unless the call may run beside the others, the calling thread run on its
// state, and what the call says kept as its reason.
class Call {
public:
    // On a refusal device_ stays empty, which makes the object test false; the caller must then
    // return without using device(), state() or done().
    Call(KD_Device *handle, const char *routine, bool exclusive = true)
    {
        if (const char *why = lookupFailure(handle, &device_)) {
            const std::string line = std::string(routine) + " refused: " + why;
            say(printsAllowed(), line.c_str());
            setLastError(line.c_str());
            return;
        }
        use_.emplace(device_->state);
        if (!exclusive) return;  // a stream call beside the others: it keeps no result
        // Waits for the handle's other exclusive calls. If KD_DeviceClose gets the lock first,
        // this call goes on afterwards with a state that is still alive but whose device has been
        // closed.
        lock_ = std::unique_lock(device_->calls);
        keepLines(true);
        DeviceState &d = device_->state;
        // Cleared so that done() reports an error of this call and not one left by an earlier
        // call.
        d.iErr = 0;
        storeShared(d.iRetCode, 0);
        storeShared(d.bDBG, device_->debug);
    }
    // After this body the members go in reverse order: use_ puts the thread back on its previous
    // device, lock_ releases the handle, and device_ lets go of the state last. Reordering the
    // members could destroy the mutex while it is still locked.
    ~Call()
    {
        if (lock_) keepLines(false);
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    explicit operator bool() const { return device_ != nullptr; }
    HandleDevice &device() { return *device_; }
    DeviceState &state() { return device_->state; }

    // The call's result: on a failure its reason (the library's last line for
    // it, else `what` and the status) and its libusb status are kept.
    unsigned char done(bool ok, const char *what)
    {
        DeviceState &d = device_->state;
        // iErr comes first, then a negative iRetCode; a positive iRetCode is no error. With iErr
        // 0, an iRetCode of -4 gives -4 and one of 32 gives 0, in which case the failure has a
        // text but no status.
        const int32_t status = ok ? 0 : d.iErr != 0 ? d.iErr : loadShared(d.iRetCode) < 0 ? loadShared(d.iRetCode) : 0;
        const std::lock_guard lock(device_->resultLock);
        device_->status = status;
        if (ok)
            device_->failure[0] = '\0';
        else if (lastLine()[0])
            std::snprintf(device_->failure, sizeof device_->failure, "%s", lastLine());
        else if (status)
            std::snprintf(device_->failure, sizeof device_->failure, "%s failed: %s (%d)", what,
                          libusb_error_name(status), status);
        else
            std::snprintf(device_->failure, sizeof device_->failure, "%s failed", what);
        if (!ok) setLastError(device_->failure);
        return ok ? 1 : 0;
    }

private:
    std::shared_ptr<HandleDevice> device_;
    std::unique_lock<std::mutex> lock_;
    std::optional<UseDevice> use_;
};

// The family device carrying `serial`: its bus and address, or why none.
bool findBySerial(const char *serial, uint8_t *bus, uint8_t *address, char *why, std::size_t size)
{
    int32_t count = KD_ListDevices(nullptr, 0);
    std::unique_ptr<KD_DeviceInfo[]> list;
    for (int tries = 0; count > 0 && tries < 4; ++tries) {
        // Four spare entries take in devices that appear between the two listings: after a count
        // of 2 there is room for 6, so a result of 5 ends the loop, while 9 makes the next try
        // allocate 13.
        list = std::make_unique<KD_DeviceInfo[]>(static_cast<std::size_t>(count) + 4);
        const int32_t now = KD_ListDevices(list.get(), count + 4);
        if (now <= count + 4) {
            count = now;
            break;
        }
        count = now;
    }
    if (count < 0) {
        std::snprintf(why, size, "cannot list the USB devices (%s)", libusb_error_name(loadShared(dev().iRetCode)));
        return false;
    }
    int found = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (std::strcmp(list[i].szSerial, serial) != 0) continue;
        // The first match is stored but counting goes on, so a serial carried by two devices ends
        // with found at 2 and is refused instead of silently picking one.
        if (++found == 1) {
            *bus = list[i].bBus;
            *address = list[i].bAddress;
        }
    }
    if (found == 1) return true;
    // dev() is the state being opened here, so KD_DeviceOpen finds this code in its iRetCode and
    // passes it to the caller.
    storeShared(dev().iRetCode, static_cast<int32_t>(found ? LIBUSB_ERROR_OTHER : LIBUSB_ERROR_NOT_FOUND));
    if (found)
        std::snprintf(why, size, "serial %s is not unique on the bus (%d devices carry it); choose by bus and address",
                      serial, found);
    else
        std::snprintf(why, size, "no device of the family with serial %s is on the bus", serial);
    return false;
}

}  // namespace

}  // namespace kd

using kd::Call;
using kd::DeviceState;

extern "C" {

// Returns null on failure, and the unregistered state is then freed with its shared_ptr. A
// non-empty serial replaces the bus and address given; a null or empty one leaves them as they
// are.
KD_Device *KD_DeviceOpen(uint16_t number, uint8_t bus, uint8_t address, const char *serial, unsigned char debug,
                         int32_t *status)
{
    auto device = std::make_shared<kd::HandleDevice>();
    device->debug = debug;
    int32_t result = 0;
    bool opened = false;
    {
        // The scope ends before the state can be freed or moved into the registry, so the thread
        // is not left pointing at a state that is gone.
        const kd::UseDevice use(device->state);
        char why[256];
        if (serial && *serial && !kd::findBySerial(serial, &bus, &address, why, sizeof why)) {
            kd::setOpenFailure(why);
            kd::sayf(kd::printsWithDebug(debug), "KD_DeviceOpen: %s\n", why);
        } else {
            opened = KD_OpenDevice(number, bus, address, debug) != 0;
        }
        result = opened ? 0 : kd::loadShared(device->state.iRetCode);
        if (opened) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(libusb_get_device(device->state.hDevice_global), &d);
            device->number = d.bcdDevice;
            device->state.usDeviceID = d.bcdDevice;
        }
    }
    // A failure that left no code is reported as LIBUSB_ERROR_OTHER, so a status of 0 always means
    // the device was opened.
    if (status) *status = opened ? 0 : (result ? result : LIBUSB_ERROR_OTHER);
    if (!opened) return nullptr;
    // The object serves as a unique address. It is not deleted on close, because the registry
    // keeps that address as the key of the closed entry.
    auto *handle = new KD_Device{};
    const std::lock_guard lock(kd::g_handlesLock);
    kd::handles()[handle] = std::move(device);
    return handle;
}

// A null, unknown or already closed handle is ignored. Calls already under way hold the state
// through their own shared_ptr, so it is destroyed when the last of them ends.
void KD_DeviceClose(KD_Device *handle)
{
    std::shared_ptr<kd::HandleDevice> device;
    {
        const std::lock_guard lock(kd::g_handlesLock);
        const auto it = kd::handles().find(handle);
        if (it == kd::handles().end() || !it->second) return;
        device = std::move(it->second);  // from now on the handle is closed for every new call
    }
    // Its stream stops first, so that a call waiting on it is let go; closeDev
    // stops it too, bounded, and releases the device.
    {
        // Runs without taking device->calls: an exclusive call waiting on the stream would hold
        // that lock, and the stop that frees it could not start.
        const kd::UseDevice use(device->state);
        KD_StreamStop();
    }
    // Waits for the exclusive call in progress, so closeDev does not release the device in the
    // middle of its exchange.
    const std::lock_guard calls(device->calls);
    const kd::UseDevice use(device->state);
    closeDev();
}

unsigned char KD_DeviceDescribe(KD_Device *handle, KD_DeviceInfo *info)
{
    Call call(handle, "KD_DeviceDescribe");
    if (!call) return 0;
    libusb_device_handle *open = call.state().hDevice_global;
    if (!info || !open) return call.done(false, "KD_DeviceDescribe");
    libusb_device *usb = libusb_get_device(open);
    KD_DeviceInfo all[32];
    const int32_t n = KD_ListDevices(all, 32);
    // The count returned can exceed the 32 entries provided, hence the second limit; a negative
    // count skips the loop and ends as a failure.
    for (int32_t i = 0; i < n && i < 32; ++i) {
        if (all[i].bBus == libusb_get_bus_number(usb) && all[i].bAddress == libusb_get_device_address(usb)) {
            *info = all[i];
            return call.done(true, "KD_DeviceDescribe");
        }
    }
    return call.done(false, "KD_DeviceDescribe");
}

// Looks the handle up without a Call, so that asking for the reason neither waits for a running
// call nor clears what the last one left.
const char *KD_DeviceFailure(const KD_Device *handle)
{
    std::shared_ptr<kd::HandleDevice> device;
    if (const char *why = kd::lookupFailure(handle, &device)) return why;
    // Valid until the handle's next call, as documented: the text stays in place.
    const std::lock_guard lock(device->resultLock);
    // The pointer leads into the handle's state and so does not outlast it once the handle is
    // closed.
    return device->failure;
}

// A result of 0 does not prove success: it is also given for a null, unknown or closed handle, and
// for a failure that had no libusb code.
int32_t KD_DeviceStatus(const KD_Device *handle)
{
    std::shared_ptr<kd::HandleDevice> device;
    if (kd::lookupFailure(handle, &device)) return 0;
    const std::lock_guard lock(device->resultLock);
    return device->status;
}

unsigned char KD_DeviceSignOn(KD_Device *handle, double rate)
{
    Call call(handle, "KD_DeviceSignOn");
    if (!call) return 0;
    const bool ok = EX_SignOn(call.device().number, 0, rate) != 0;
    // Calibrations re-select the channel remembered here, so a successful sign-on resets it.
    if (ok) call.state().bSingleChanScanChan = 0;
    return call.done(ok, "the sign-on");
}

unsigned char KD_DeviceCheckSignedOn(KD_Device *handle)
{
    Call call(handle, "KD_DeviceCheckSignedOn");
    if (!call) return 0;
    DeviceState &d = call.state();
    int32_t status = 0;
    // The order matters: without an open device nothing is asked, and during a refusal
    // checkDevConnect is not reached.
    const bool accepted = d.hDevice_global && !kd::refuseExchange("KD_DeviceCheckSignedOn") &&
                          checkDevConnect(d.hDevice_global, &status) != 0;
    if (accepted) d.fSignedOn = 1;
    // done() takes its status from iErr, so the local status has to be copied there to reach
    // KD_DeviceStatus.
    if (!accepted && status) d.iErr = status;
    return call.done(accepted, "the connect check");
}

// Returns 0 for a refused handle. It does not go through done(), so the failure text and status of
// the previous call remain.
double KD_DeviceRate(KD_Device *handle)
{
    Call call(handle, "KD_DeviceRate");
    if (!call) return 0;
    return kd::programmedRate(call.state().hDevice_global);
}

unsigned char KD_DeviceSetRate(KD_Device *handle, double *rate)
{
    Call call(handle, "KD_DeviceSetRate");
    if (!call) return 0;
    if (!rate) return call.done(false, "setting the rate (rate is null)");
    // Worked out in a copy because EX_SendRate receives the caller's own variable. On success the
    // caller gets the calculated rate back in place of the requested one.
    double achievable = *rate;
    EX_GetCalculatedRate(call.device().number, &achievable);
    const bool ok = EX_SendRate(call.device().number, rate) != 0;
    if (ok) *rate = achievable;
    return call.done(ok, "setting the rate");
}

unsigned char KD_DeviceReadVolts(KD_Device *handle, double *volts)
{
    Call call(handle, "KD_DeviceReadVolts");
    if (!call) return 0;
    // Read into a local so that the caller's variable changes on success alone; a null volts still
    // performs the conversion and reports its outcome.
    double v = 0;
    const bool ok = EX_GetOneConversion(call.device().number, &v) != 0;
    if (ok && volts) *volts = v;
    return call.done(ok, "reading a conversion");
}

unsigned char KD_DeviceReadDigitalInputs(KD_Device *handle, uint8_t *inputs)
{
    Call call(handle, "KD_DeviceReadDigitalInputs");
    if (!call) return 0;
    // As in KD_DeviceReadVolts, the output is written on success alone and may be null.
    unsigned char v = 0;
    const bool ok = EX_GetDigin(call.device().number, &v) != 0;
    if (ok && inputs) *inputs = v;
    return call.done(ok, "reading the digital inputs");
}

unsigned char KD_DeviceSetDigitalOutputs(KD_Device *handle, uint8_t value)
{
    Call call(handle, "KD_DeviceSetDigitalOutputs");
    if (!call) return 0;
    return call.done(EX_SendDigout(call.device().number, value) != 0, "setting the digital outputs");
}

unsigned char KD_DeviceSetDAC(KD_Device *handle, double volts)
{
    Call call(handle, "KD_DeviceSetDAC");
    if (!call) return 0;
    return call.done(EX_SendDAC(call.device().number, volts, 0) != 0, "setting the DAC");
}

unsigned char KD_DeviceSelectChannel(KD_Device *handle, uint8_t channel)
{
    Call call(handle, "KD_DeviceSelectChannel");
    if (!call) return 0;
    unsigned char inputs = 0;
    const bool ok = EX_SendChan(call.device().number, channel, &inputs) != 0;
    // Remembered after the device has accepted it, so that the next calibration returns to this
    // channel; the inputs that came with the reply are discarded.
    if (ok) call.state().bSingleChanScanChan = channel;
    return call.done(ok, "selecting the channel");
}

unsigned char KD_DeviceCalibrate(KD_Device *handle, int32_t calibration)
{
    Call call(handle, "KD_DeviceCalibrate");
    if (!call) return 0;
    using Routine = unsigned char (*)(libusb_device_handle *, uint16_t, unsigned char, int32_t *);
    Routine routine = calibration == KD_CALIBRATION_OFFSET      ? doOffsetCal
                      : calibration == KD_CALIBRATION_FULLSCALE ? doFullscaleCal
                      : calibration == KD_CALIBRATION_SYSTEM    ? doSyscal
                                                                : nullptr;
    if (!routine) {
        kd::sayf(kd::printsAllowed(), "KD_DeviceCalibrate refused: %d is not a calibration (0 offset, 1 full scale, 2 system)\n",
                 static_cast<int>(calibration));
        return call.done(false, "the calibration");
    }
    DeviceState &d = call.state();
    int32_t status = 0;
    // Both tests are needed: the routine returns 1 even if the re-selection after the calibration
    // put an error in status.
    const bool ok = routine(d.hDevice_global, call.device().number, call.device().debug, &status) != 0 && status == 0;
    if (!ok) d.iErr = status;
    if (ok) d.bSingleChanScanChan = 0;
    return call.done(ok, "the calibration");
}

unsigned char KD_DeviceStreamStart(KD_Device *handle, const KD_StreamConfig *config)
{
    Call call(handle, "KD_DeviceStreamStart");
    if (!call) return 0;
    const bool ok = KD_StreamStart(config) != 0;
    if (!ok) {
        // The struct keyword is required, because the function of the same name hides the type.
        struct KD_StreamStatus status;
        KD_StreamStatus(&status);
        // done() prefers the library's last line as the failure text, so the stream's own reason
        // is put there; an empty reason leaves the line as it was.
        if (status.szReason[0]) kd::setLastLine(status.szReason);
    }
    return call.done(ok, "starting the stream");
}

unsigned char KD_DeviceStreamStartTriggered(KD_Device *handle, const KD_StreamConfig *config,
                                            const KD_StreamTrigger *trigger)
{
    Call call(handle, "KD_DeviceStreamStartTriggered");
    if (!call) return 0;
    const bool ok = KD_StreamStartTriggered(config, trigger) != 0;
    if (!ok) {
        // Reports a failed start in the same way as KD_DeviceStreamStart.
        struct KD_StreamStatus status;
        KD_StreamStatus(&status);
        if (status.szReason[0]) kd::setLastLine(status.szReason);
    }
    return call.done(ok, "starting the stream");
}

int32_t KD_DeviceStreamReadCapture(KD_Device *handle, int32_t *samples, uint8_t *tags, uint32_t maxSamples,
                                   int32_t timeoutMs, KD_StreamCapture *capture)
{
    // Passing false leaves the handle's lock free, so a read that waits for samples does not hold
    // up the other calls, nor does it replace the kept failure text.
    Call call(handle, "KD_DeviceStreamReadCapture", false);
    if (!call) return KD_STREAM_REFUSED;
    return KD_StreamReadCapture(samples, tags, maxSamples, timeoutMs, capture);
}

int32_t KD_DeviceStreamRead(KD_Device *handle, int32_t *samples, uint8_t *tags, uint32_t maxSamples, int32_t timeoutMs)
{
    Call call(handle, "KD_DeviceStreamRead", false);
    if (!call) return KD_STREAM_REFUSED;
    return KD_StreamRead(samples, tags, maxSamples, timeoutMs);
}

unsigned char KD_DeviceStreamStop(KD_Device *handle)
{
    // Has to run beside the others: a stop that queued for the handle's lock could not end a call
    // that is waiting on the stream.
    Call call(handle, "KD_DeviceStreamStop", false);
    if (!call) return 0;
    return KD_StreamStop();
}

unsigned char KD_DeviceStreamStatus(KD_Device *handle, struct KD_StreamStatus *status)
{
    // Needs no lock of the handle, so the stream can be watched while an exclusive call runs; for
    // a refused handle the caller's struct is left unwritten.
    Call call(handle, "KD_DeviceStreamStatus", false);
    if (!call) return 0;
    return KD_StreamStatus(status);
}

}  // extern "C"
