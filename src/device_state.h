// SPDX-License-Identifier: MIT
// One device's state, and which device a call acts on.
//
// The specified interface keeps its device's state in the exported variables
// (hDevice_global, str_tx, iRetCode, scanStruct, the scan's flags ...). A
// device handle (KD_Device) keeps a copy of each of its own. Every routine
// reaches that state through dev(): the device of the calling thread, which
// is the exported variables' device unless a handle's call, or the thread of
// a handle's stream, runs. The names are the exported ones, so that a routine
// reads the same whichever device it serves.
#pragma once

#include <KD_USB2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace kd {

class LibraryStream;  // stream.cpp

// Plain storage for the exported variables of one device (a handle's).
struct DeviceVariables {
    unsigned char str_tx[8] = {};
    unsigned char *dataOut = nullptr;
    int32_t iLenIn = 8, iLenOut = 32, iRetCode = 0, iErr = 0;
    unsigned char bDBG = 0, fSignedOn = 0;
    libusb_device_handle *hDevice_global = nullptr;
    double dblActualRate = 0, dblDevActualRate = 0;
    uint16_t usDeviceID = 0;
    unsigned char bSingleChanScanChan = 0;
    ScanControlBlock scanStruct{};
    ReadRequestRing scan_read_callback_struct{};
    unsigned char fContinuousScan = 0, fTimedScan = 0, fScanSeconds = 0, fScanMinutes = 0, fScanHours = 0,
                  fContScanDone = 0;
    uint32_t uiScanSeconds = 0, uiScanMinutes = 0, uiScanHours = 0;
    double dblDataRate = 0;
    unsigned char fScanThreadWait = 0, fUSB_ERROR = 0, fPossibleScanPower_Err = 0, fPossibleScanUSB_Err = 0,
                  fBadScanEnd = 0, fEndScanTokenSent = 0, fGotCorrectEndScanCodes = 0;
    unsigned char aEndScanCodes[5] = {};
    unsigned char *paEndScanCodes = nullptr;
    unsigned char bCurrentCall = 0;
};

// The scan's claim on the device (scan_claim.cpp).
enum class ScanClaim {
    none,
    running,  // a scan owns the device and the shared status variables
    closing,  // a scan has finished with the device and stores its last flags
};

// The state of one read of the ring of ten (scan_ring.cpp).
enum class RingSlot : uint8_t {
    free,       // no request or buffer
    unarmed,    // request and buffer obtained (or the read decoded), not submitted since
    armed,      // submitted: libusb owns request and buffer until the completion routine sets aiCompleted
    completed,  // back with the scan (completed, or its submission failed): may be decoded, re-armed or freed
    retiring,   // cancelled while armed: still libusb's until the completion routine runs; never freed before
};

// What this library last set the device to (rate.cpp).
struct ProgrammedRate {
    libusb_device_handle *handle = nullptr;
    libusb_device *device = nullptr;
    uint8_t bus = 0, address = 0;
    double rate = 0;
};

struct DeviceState {
    // The exported variables, or a handle's copies of them.
    unsigned char (&str_tx)[8];
    unsigned char *&dataOut;
    int32_t &iLenIn, &iLenOut, &iRetCode, &iErr;
    unsigned char &bDBG, &fSignedOn;
    libusb_device_handle *&hDevice_global;
    double &dblActualRate, &dblDevActualRate;
    uint16_t &usDeviceID;
    unsigned char &bSingleChanScanChan;
    ScanControlBlock &scanStruct;
    ReadRequestRing &scan_read_callback_struct;
    unsigned char &fContinuousScan, &fTimedScan, &fScanSeconds, &fScanMinutes, &fScanHours, &fContScanDone;
    uint32_t &uiScanSeconds, &uiScanMinutes, &uiScanHours;
    double &dblDataRate;
    unsigned char &fScanThreadWait, &fUSB_ERROR, &fPossibleScanPower_Err, &fPossibleScanUSB_Err, &fBadScanEnd,
        &fEndScanTokenSent, &fGotCorrectEndScanCodes;
    unsigned char (&aEndScanCodes)[5];
    unsigned char *&paEndScanCodes;
    unsigned char &bCurrentCall;

    // What the library's files keep for the device beside them.
    unsigned char reply[32] = {};  // the reply buffer behind dataOut
    ProgrammedRate programmed;
    std::atomic<ScanClaim> claim{ScanClaim::none};
    // The claim and hDevice_global change together under this lock.
    std::mutex claimLock;
    std::atomic<const char *> mayStreamCause{nullptr};
    RingSlot slots[KD_RING_SLOTS] = {};
    std::chrono::steady_clock::time_point submittedAt[KD_RING_SLOTS];
    libusb_device_handle *ringHandle = nullptr;
    int ringLength = 0;
    LibraryStream *stream = nullptr;  // made on first use, never destroyed for the exported device

    // The exported variables' device.
    DeviceState();
    // A handle's device, on its own copies.
    explicit DeviceState(DeviceVariables &own);
    ~DeviceState();
    DeviceState(const DeviceState &) = delete;
    DeviceState &operator=(const DeviceState &) = delete;
};

// The exported variables' device.
DeviceState &exportedDevice();
// The calling thread's device.
DeviceState &dev();

// Runs the calling thread on `device` for the life of this object (a
// handle's call, a handle's stream thread), then on what it ran on before.
class UseDevice {
public:
    explicit UseDevice(DeviceState &device);
    ~UseDevice();
    UseDevice(const UseDevice &) = delete;
    UseDevice &operator=(const UseDevice &) = delete;

private:
    DeviceState *previous_;
};

// fork(): every device's claim lock is held across it, so that the claim and
// hDevice_global are copied in one piece. The child has only the thread that
// forked: a scan or stream that ran is the parent's, with the parent's reads
// and libusb's state behind them, so in the child no device has a scan, an
// open handle or a running stream, and calls return at once.
void forsakeParentsScan(DeviceState &device);    // scan_claim.cpp
void forsakeParentsStream(DeviceState &device);  // stream.cpp
// Joins a handle's stream thread (its end marked) and frees the stream.
void deleteStream(DeviceState &device);  // stream.cpp

}  // namespace kd
