// SPDX-License-Identifier: MIT
// The end of a scan: drain the ring, CMD_END_SCAN and its echo; and, after a
// USB error on a device still attached, the stop of its stream.
#include "scan.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kd {

namespace {

using Clock = ScanClock;

// closeDev's wait covers the longest end once the stop is asked for: the read
// waited for (lost, then cancelled), the others drained (each lost one
// cancelled), the retire, then the end-scan command and its drain, and once
// more when the end is not confirmed.
static_assert(kScanStopBoundMs >=
              kLostReadMs + kCancelMs + KD_RING_SLOTS * kCancelMs + kRetireMs + 2 * (kEndWriteMs + kDrainCapMs));

// Why the device may still stream (the refusal of later exchanges names it).
constexpr const char *kEndNotConfirmed = "the end of its last scan was not confirmed";

// How the reading after an end-scan command ended.
enum class Drain {
    echo,     // the echo came: the device has stopped
    silence,  // a whole read time-out without a byte: the device is not streaming
    gone,     // the device is no longer there
    failed,   // a read failed otherwise
    tooMuch,  // more than the device could have held after the command: it did not stop
    timeCap,  // still sending when the drain's time ran out: it did not stop
};

unsigned millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - scanNow()).count();
    return left > 0 ? static_cast<unsigned>(left) : 0;
}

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
    return uint64_t{kLargestDeviceBufferRecords} + uint64_t{KD_RING_SLOTS} * packetsPerRead + kDrainRecordsPerRead;
}

// Reads what the device sends after the end-scan command, many records a read,
// and tests every 32-byte record for the echo (the part of a record that a
// short read did not deliver counts as zeros, so that no earlier bytes
// complete it). Ends on the echo (copied into `echo`), on silence, on a failed
// read, once the device has sent more than `bound` records, or after
// kDrainCapMs. With `hostStatus` every read's status goes to iRetCode, as the
// end phase's echo wait shows it to the host.
Drain drain(libusb_device_handle *handle, uint64_t bound, bool hostStatus, unsigned char *echo)
{
    // The scan thread's alone: one scan at a time.
    static unsigned char records[kDrainRecordsPerRead * kReplySize];
    uint64_t received = 0;
    const auto deadline = scanNow() + std::chrono::milliseconds(kDrainCapMs);
    for (;;) {
        const unsigned left = millisecondsLeft(deadline);
        if (left == 0) return Drain::timeCap;
        const unsigned timeout = std::min(kSilenceMs, left);
        int got = 0;
        const int status = libusb_bulk_transfer(handle, kEndpointIn, records, sizeof records, &got, timeout);
        if (hostStatus) storeShared(iRetCode, status);
        got = std::clamp(got, 0, static_cast<int>(sizeof records));
        for (int at = 0; at < got; at += kReplySize) {
            unsigned char record[kReplySize] = {};
            std::memcpy(record, records + at, static_cast<size_t>(std::min(kReplySize, got - at)));
            if (!isEndScanEcho(record)) continue;
            std::memcpy(echo, record, kReplySize);
            return Drain::echo;
        }
        received += static_cast<uint64_t>((got + kReplySize - 1) / kReplySize);
        if (status == LIBUSB_ERROR_TIMEOUT && got == 0) return timeout < kSilenceMs ? Drain::timeCap : Drain::silence;
        if (status != 0 && status != LIBUSB_ERROR_TIMEOUT)
            return status == LIBUSB_ERROR_NO_DEVICE ? Drain::gone : Drain::failed;
        if (received > bound) return Drain::tooMuch;
        usleep(100);
    }
}

// The echo wait of the end phase, with its messages and flags.
Drain waitForEcho(libusb_device_handle *handle, int packetsPerRead)
{
    unsigned char echo[kReplySize] = {};
    say(gateF(), "from library -> starting wait for end-scan codes echo");
    say(gateF(), "from library -> should be: 0, 23, 3, 2, 1");
    const Drain end = drain(handle, recordsAfterEnd(packetsPerRead), true, echo);
    if (end != Drain::echo) return end;
    std::memset(aEndScanCodes, 0, sizeof aEndScanCodes);
    paEndScanCodes = aEndScanCodes;
    for (int i = 0; i < 5; ++i) aEndScanCodes[i] = echo[28 - i];
    storeShared(fGotCorrectEndScanCodes, static_cast<unsigned char>(1));
    sayf(gateF(), "from library -> end-scan codes: %x, %x, %x, %x, %x\n", echo[28], echo[27], echo[26], echo[25],
         echo[24]);
    return end;
}

// CMD_END_SCAN and the drain after it, leaving the host's status variables
// alone. A device that did not take the command is only listened to: any
// record from it then means that it streams on.
Drain endScan(libusb_device_handle *handle, unsigned char *command, int packetsPerRead)
{
    putEndScan(command);
    int written = 0;
    const int status = libusb_bulk_transfer(handle, kEndpointOut, command, kCommandSize, &written, kEndWriteMs);
    if (status == LIBUSB_ERROR_NO_DEVICE) return Drain::gone;
    unsigned char echo[kReplySize];
    return drain(handle, status == 0 ? recordsAfterEnd(packetsPerRead) : 0, false, echo);
}

}  // namespace

bool runEndPhase(libusb_device_handle *handle, unsigned char *command, int packetsPerRead)
{
    storeShared(scanStruct.fScanEnded, static_cast<unsigned char>(1));
    if (!loadShared(fPossibleScanPower_Err)) drainRing();
    // The drained reads are freed; after a broken read-time limit the reads in
    // flight are cancelled, so that none swallows the echo. A read that libusb
    // keeps stops everything: no synchronous transfer may follow it.
    if (!retireRing()) return false;

    say(gateFB(), "sending end-scan codes");
    putEndScan(command);
    writeCommand(handle, command, kEndWriteMs);
    storeShared(fGotCorrectEndScanCodes, static_cast<unsigned char>(0));
    Drain end = Drain::failed;  // no echo wait when the host has set fPossibleScanUSB_Err
    if (!loadShared(fPossibleScanUSB_Err)) end = waitForEcho(handle, packetsPerRead);
    if (!loadShared(fGotCorrectEndScanCodes))
        sayf(gateF(), "from library -> incorrect end of scan codes (perhaps due to firmware or thread buffer wrap)");
    // Unconfirmed: once more, so that the device is not left streaming. This
    // is not one of the host's exchanges: the end's flags and statuses stay.
    if (end != Drain::echo && end != Drain::gone && !quiet(endScan(handle, command, packetsPerRead)))
        markMayStream(kEndNotConfirmed);
    return true;
}

bool stopDeviceStream(libusb_device_handle *handle, unsigned char *command, int packetsPerRead)
{
    // The host sees this end as a USB error: its own status variables are left alone.
    const Drain first = endScan(handle, command, packetsPerRead);
    return first == Drain::echo || first == Drain::gone || quiet(endScan(handle, command, packetsPerRead));
}

}  // namespace kd
