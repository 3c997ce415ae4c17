// SPDX-License-Identifier: MIT
// Every end of a scan: the refusals and the failed start, the normal end
// (drain the ring, CMD_END_SCAN and its echo) and the USB-error end (on a
// device still attached, the stop of its stream), each with its last flags.
#include "scan_end.h"

#include "echo_drain.h"
#include "scan_claim.h"
#include "scan_clock.h"
#include "scan_hooks.h"
#include "scan_host.h"
#include "scan_ring.h"

#include <chrono>
#include <cstring>

namespace kd {

namespace {

int32_t g_failure = -1;  // doScan's result after a refusal, a failed start or a USB error

// closeDev's wait covers the longest end: checked beside the bounds (bounds.h).

// Why the device may still stream (the refusal of later exchanges names it).
constexpr const char *kEndNotConfirmed = "the end of its last scan was not confirmed";
constexpr const char *kReadWithLibusb = "a read of its last scan is still with libusb";
constexpr const char *kStreamNotStopped = "its stream was not stopped after a USB error";

void putEndScan(unsigned char *command)
{
    command[0] = CMD_END_SCAN;
    command[1] = 0x00;
    command[2] = CMD_END_SCAN;
}

// True when the device is known not to stream after a drain that ended so.
bool quiet(Drain d)
{
    return d == Drain::echo || d == Drain::silence || d == Drain::gone;
}

// What the device may still send after it took the end-scan command: what
// its buffer held, the scan's ten reads and the drain's own read.
uint64_t recordsAfterEnd(int packetsPerRead)
{
    return uint64_t{kLargestDeviceBufferRecords} + uint64_t{KD_RING_SLOTS} * packetsPerRead + kEndDrainRecords;
}

// Reads what the device sends after the end-scan command, many records a read,
// and tests every 32-byte record for the echo (the part of a record that a
// short read did not deliver counts as zeros, so that no earlier bytes
// complete it). Ends on the echo, on silence, on a failed read, once the
// device has sent more than `bound` records, or after kDrainCapMs. With
// `hostStatus` every read's status goes to iRetCode, as the end phase's echo
// wait shows it to the host.
Drained drain(libusb_device_handle *handle, uint64_t bound, bool hostStatus)
{
    return drainToEcho(handle, DrainBounds{.deadline = scanNow() + std::chrono::milliseconds(kDrainCapMs),
                                           .silenceMs = kEndSilenceMs,
                                           .mostRecords = bound,
                                           .bufferRecords = kEndDrainRecords,
                                           .partialRecords = true,
                                           .pacedReads = 0,
                                           .pauseUs = kEndDrainPauseUs,
                                           .hostStatus = hostStatus});
}

// The echo wait of the end phase, with its messages and flags.
Drain waitForEcho(libusb_device_handle *handle, int packetsPerRead)
{
    say(printsAllowed(), "from library -> starting wait for end-scan codes echo");
    say(printsAllowed(), "from library -> should be: 0, 23, 3, 2, 1");
    const Drained d = drain(handle, recordsAfterEnd(packetsPerRead), true);
    if (d.end != Drain::echo) return d.end;
    const unsigned char *echo = d.echo;
    std::memset(dev().aEndScanCodes, 0, sizeof dev().aEndScanCodes);
    dev().paEndScanCodes = dev().aEndScanCodes;
    for (int i = 0; i < 5; ++i) dev().aEndScanCodes[i] = echo[28 - i];
    storeShared(dev().fGotCorrectEndScanCodes, static_cast<unsigned char>(1));
    sayf(printsAllowed(), "from library -> end-scan codes: %x, %x, %x, %x, %x\n", echo[28], echo[27], echo[26],
         echo[25], echo[24]);
    return d.end;
}

// CMD_END_SCAN and the drain after it, leaving the host's status variables
// alone. A device that did not take the command is only listened to: any
// record from it then means that it streams on.
Drain sendEndScanAndDrain(libusb_device_handle *handle, unsigned char *command, int packetsPerRead)
{
    putEndScan(command);
    int written = 0;
    const int status = libusb_bulk_transfer(handle, kEndpointOut, command, kCommandSize, &written, kEndWriteMs);
    if (status == LIBUSB_ERROR_NO_DEVICE) return Drain::gone;
    return drain(handle, status == 0 ? recordsAfterEnd(packetsPerRead) : 0, false).end;
}

// Drain, CMD_END_SCAN and its echo; an end left unconfirmed is tried once
// more, and the device marked as possibly streaming if that fails too. False,
// with nothing sent, when a read stays with libusb.
bool runEndPhase(libusb_device_handle *handle, unsigned char *command, int packetsPerRead)
{
    storeShared(dev().scanStruct.fScanEnded, static_cast<unsigned char>(1));
    if (!loadShared(dev().fPossibleScanPower_Err)) drainRing();
    // The drained reads are freed; after a broken read-time limit the reads in
    // flight are cancelled, so that none swallows the echo. A read that libusb
    // keeps stops everything: no synchronous transfer may follow it.
    if (!retireRing()) return false;

    say(printsWithDeviceDebug(), "sending end-scan codes");
    putEndScan(command);
    writeCommand(handle, command, kEndWriteMs);
    storeShared(dev().fGotCorrectEndScanCodes, static_cast<unsigned char>(0));
    Drain end = Drain::failed;  // no echo wait when the host has set fPossibleScanUSB_Err
    if (!loadShared(dev().fPossibleScanUSB_Err)) end = waitForEcho(handle, packetsPerRead);
    if (!loadShared(dev().fGotCorrectEndScanCodes))
        sayf(printsAllowed(),
             "from library -> incorrect end of scan codes (perhaps due to firmware or thread buffer wrap)");
    // Unconfirmed: once more, so that the device is not left streaming. This
    // is not one of the host's exchanges: the end's flags and statuses stay.
    Drain again = end;
    if (end != Drain::echo && end != Drain::gone) {
        again = sendEndScanAndDrain(handle, command, packetsPerRead);
        if (!quiet(again)) markMayStream(kEndNotConfirmed);
    }
    // The host that classifies the end hears what the flags cannot hold: an
    // echo of the second command, or a device that went away meanwhile.
    if (scanHost) scanHost->endExchangeOver(end != Drain::echo && again == Drain::echo, again == Drain::gone);
    return true;
}

// After a USB-error end on a device still attached: CMD_END_SCAN, and what the
// device still sends is read and dropped (bounded), twice if need be, so that
// later exchanges read replies, not scan data. Leaves the flags and iRetCode
// as they were. True once the device is known quiet (it echoed, fell silent
// or is gone).
bool stopDeviceStream(libusb_device_handle *handle, unsigned char *command, int packetsPerRead)
{
    // The host sees this end as a USB error: its own status variables are left alone.
    const Drain first = sendEndScanAndDrain(handle, command, packetsPerRead);
    return first == Drain::echo || first == Drain::gone || quiet(sendEndScanAndDrain(handle, command, packetsPerRead));
}

// Why a scan takes the USB-error road.
enum class ErrorEnd {
    usbError,
    deviceGone,
    readKept,  // the end phase found a read that libusb keeps: nothing more is sent
};

// The USB-error road: no end phase; a device still attached is told to stop
// streaming before the scan lets go of it.
int32_t *usbErrorEnd(ErrorEnd why, libusb_device_handle *handle, unsigned char *command, int packetsPerRead)
{
    storeShared(dev().fUSB_ERROR, static_cast<unsigned char>(1));
    storeShared(dev().fPossibleScanUSB_Err, static_cast<unsigned char>(1));
    say(printsAllowed(), "\n\nscan data timeout");
    say(printsAllowed(), "device seems to have been disconnected");
    if (scanHost) scanHost->usbErrorEnd(why == ErrorEnd::deviceGone);
    // A read that libusb keeps stops everything: it may no longer time a
    // synchronous transfer out, so the stream is not stopped either.
    if (why == ErrorEnd::readKept || !retireRing())
        markMayStream(kReadWithLibusb);
    else if (why != ErrorEnd::deviceGone && !stopDeviceStream(handle, command, packetsPerRead))
        markMayStream(kStreamNotStopped);
    closeScan();
    storeShared(dev().fContScanDone, static_cast<unsigned char>(1));
    storeShared(dev().scanStruct.fScanEnded, static_cast<unsigned char>(1));
    storeShared(dev().scanStruct.iScanStarted, 0);
    storeShared(dev().scanStruct.iScanStatus, 0);
    storeShared(dev().fBadScanEnd, static_cast<unsigned char>(1));
    releaseScan();
    return &g_failure;
}

}  // namespace

int32_t *refuseSecondScan()
{
    say(printsAllowed(), "doScan refused: a scan is already running");
    return &g_failure;
}

// The flags of an end go out while the scan is closing: a call that meets
// them is served as soon as the scan lets go, never refused, and no flag of
// this scan is stored after a new exchange or scan may start.
int32_t *endFailedStart()
{
    closeScan();
    storeShared(dev().scanStruct.fScanEnded, static_cast<unsigned char>(1));
    storeShared(dev().scanStruct.iScanStarted, 0);
    storeShared(dev().scanStruct.iScanStatus, 0);
    releaseScan();
    return &g_failure;
}

int32_t *finishScan(EndRoad road, libusb_device_handle *handle, unsigned char *command, int packetsPerRead)
{
    if (road != EndRoad::normal) {
        const ErrorEnd why = road == EndRoad::deviceGone ? ErrorEnd::deviceGone : ErrorEnd::usbError;
        return usbErrorEnd(why, handle, command, packetsPerRead);
    }
    if (!runEndPhase(handle, command, packetsPerRead))
        return usbErrorEnd(ErrorEnd::readKept, handle, command, packetsPerRead);
    closeScan();
    storeShared(dev().fEndScanTokenSent, static_cast<unsigned char>(1));
    // The device is let go before the host hears that the scan is over: a
    // host that calls as soon as fScanThreadWait falls is served.
    releaseScan();
    storeShared(dev().fScanThreadWait, static_cast<unsigned char>(0));
    hooks::run(hooks::afterEndFlags);
    return nullptr;
}

}  // namespace kd
