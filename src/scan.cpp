// SPDX-License-Identifier: MIT
// doScan, the scan's story: the claim, the settings, the start command, the
// cycle of reads, the end. One scan at a time, and no other exchange with the
// device while it runs.
#include "scan_claim.h"
#include "scan_decode.h"
#include "scan_end.h"
#include "scan_host.h"
#include "scan_ring.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace kd {

namespace {

// Why a completed read does not simply go on to decoding.
enum class ReadVerdict { good, readTimeBroken, usbError, deviceGone };

bool isErrorStatus(libusb_transfer_status status)
{
    return status >= LIBUSB_TRANSFER_ERROR && status <= LIBUSB_TRANSFER_OVERFLOW;
}

// Settings that would corrupt memory or can never work; false when all is well.
bool refuseSettings(libusb_device_handle *handle, bool tagged)
{
    const ScanControlBlock &s = dev().scanStruct;
    char reason[200] = "";
    const int maxChannels = tagged ? device::kMaxTaggedScanChannels : device::kMaxScanChannels;
    const double rate = loadShared(dev().dblDataRate);
    // The ten reads fill one after another; the last must fill within its own time-out.
    const double tenReadsSeconds =
        double{device::kRingSlots} * s.iPacketsPerRead * device::samplesPerPacket(tagged) / rate;
    if (!handle)
        std::snprintf(reason, sizeof reason, "no device is open");
    else if (const char *cause = mayStreamCause())
        std::snprintf(reason, sizeof reason, "the device may still be streaming (%s); open it again or sign on", cause);
    else if (!s.paSamples)
        std::snprintf(reason, sizeof reason, "paSamples is null");
    else if (tagged && !s.paChanTags)
        std::snprintf(reason, sizeof reason, "paChanTags is null for tagged scan code 0x%x",
                      static_cast<unsigned>(s.iScanCommand));
    else if (s.uiMaxScans == 0)
        std::snprintf(reason, sizeof reason, "uiMaxScans is 0");
    else if (s.uiWriteIndex >= s.uiMaxScans)
        std::snprintf(reason, sizeof reason, "uiWriteIndex %u is not below uiMaxScans %u", s.uiWriteIndex,
                      s.uiMaxScans);
    else if (s.iPacketsPerRead < 1 || s.iPacketsPerRead > device::kMaxPacketsPerRead)
        std::snprintf(reason, sizeof reason, "iPacketsPerRead %d is outside 1 to %d", s.iPacketsPerRead,
                      device::kMaxPacketsPerRead);
    else if (s.iScanChannels < 0 || s.iScanChannels > maxChannels)
        std::snprintf(reason, sizeof reason, "iScanChannels %d is outside 0 to %d", s.iScanChannels, maxChannels);
    else if (rate > 0 && std::isfinite(rate) && tenReadsSeconds >= kScanReadTimeoutMs / 1000.0)
        std::snprintf(reason, sizeof reason,
                      "iPacketsPerRead %d at %g Hz: ten reads take %.1f s to fill, beyond the read time-out of %u s",
                      s.iPacketsPerRead, rate, tenReadsSeconds, kScanReadTimeoutMs / 1000);
    else
        return false;
    sayf(printsAllowed(), "doScan refused: %s\n", reason);
    return true;
}

// The start's first step once the settings are good: the previous scan's
// requests and buffers are freed before this scan obtains its own. Refused
// while a read of the previous scan is still in flight.
bool retirePreviousRing()
{
    if (retireRing()) return true;
    sayf(printsAllowed(), "doScan refused: %s\n", "reads of the previous scan are still in flight");
    return false;
}

// The read-time and status tests of a completed read, with their flags and messages.
ReadVerdict verdictOfRead(const CompletedRead &read, int packetsPerRead)
{
    const double perPacket = ((1.0 / loadShared(dev().dblDataRate)) * 4.0) * 10.0;
    if (read.processorSeconds > packetsPerRead * perPacket)
        storeShared(dev().fPossibleScanPower_Err, static_cast<unsigned char>(1));
    if (isErrorStatus(read.status)) storeShared(dev().fUSB_ERROR, static_cast<unsigned char>(1));
    if (loadShared(dev().fPossibleScanPower_Err)) {
        storeShared(dev().fUSB_ERROR, static_cast<unsigned char>(1));
        say(printsAllowed(), "\n\nscan data timeout");
        sayf(printsAllowed(), "packet read-time taken: %lf,  packet max read-time needed: %lf \n", read.processorSeconds,
             perPacket);
        return ReadVerdict::readTimeBroken;
    }
    if (!loadShared(dev().fUSB_ERROR)) return ReadVerdict::good;
    return read.status == LIBUSB_TRANSFER_NO_DEVICE ? ReadVerdict::deviceGone : ReadVerdict::usbError;
}

// The road of a failed submission.
EndRoad roadOfSubmission(int status)
{
    return status == LIBUSB_ERROR_NO_DEVICE ? EndRoad::deviceGone : EndRoad::usbError;
}

// The read that ends the scan on the USB-error road (failed, timed out,
// cancelled, the device gone) still holds what the device sent up to then:
// its whole packets are handed on before that end. Its decisions end nothing
// more (the road is taken) and are not announced.
void handOnFailedRead(ScanDecoder &decoder, const CompletedRead &read)
{
    const unsigned decision = decodePackets(decoder, read.data, read.packets);
    if (scanHost) scanHost->afterRead(decision);
}

// The cycle: wait for each read in turn, test it, decode it, re-arm it.
EndRoad runCycle(ScanDecoder &decoder, int packetsPerRead)
{
    for (;;) {
        const CompletedRead read = waitForCurrentRead();
        const ReadVerdict verdict = verdictOfRead(read, packetsPerRead);
        if (verdict == ReadVerdict::usbError || verdict == ReadVerdict::deviceGone) {
            handOnFailedRead(decoder, read);
            return verdict == ReadVerdict::usbError ? EndRoad::usbError : EndRoad::deviceGone;
        }
        // A broken read time has set fUSB_ERROR: decoding stops before the first byte.
        const unsigned decision = decodeRead(decoder, read.data, read.packets);
        if (scanHost) scanHost->afterRead(decision);
        if (decision) {
            announceDecision(decision);
            return EndRoad::normal;
        }
        if (const int status = rearmCurrentRead()) return roadOfSubmission(status);
    }
}

}  // namespace

}  // namespace kd

extern "C" void *doScan(void *)
{
    using namespace kd;
    // The claim and the open device in one step: closeDev either waits for
    // this scan or has closed the device before it is taken.
    libusb_device_handle *handle = nullptr;
    if (!claimScan(&handle)) return refuseSecondScan();
    ScanControlBlock &s = dev().scanStruct;
    storeShared(s.uiScansInBuff, 0u);
    const bool tagged = isTaggedScanCode(s.iScanCommand);
    if (refuseSettings(handle, tagged) || !retirePreviousRing()) return endFailedStart();

    // Start: the scan's own command buffer, never the shared str_tx.
    unsigned char command[kCommandSize] = {};
    command[0] = static_cast<unsigned char>(s.iScanCommand & 0xFF);
    command[1] = static_cast<unsigned char>(s.iScanChannels & 0xFF);
    command[2] = static_cast<unsigned char>(command[0] + command[1]);
    storeShared(dev().fPossibleScanPower_Err, static_cast<unsigned char>(0));
    storeShared(dev().fPossibleScanUSB_Err, static_cast<unsigned char>(0));
    const int status = writeCommand(handle, command, kCommandWriteMs);
    const auto startTime = static_cast<uint32_t>(std::time(nullptr));
    if (status == LIBUSB_ERROR_IO) say(printsAllowed(), "Error in io");
    if (status != 0) {
        say(printsAllowed(), "Error in bulk transfer ");
        return endFailedStart();
    }
    storeShared(s.iScanStarted, 1);

    // The settings are taken once: a host changing them mid-scan changes nothing.
    const int packetsPerRead = s.iPacketsPerRead;
    if (const int ring = startRing(handle, packetsPerRead))
        return finishScan(roadOfSubmission(ring), handle, command, packetsPerRead);
    ScanDecoder decoder;
    prepareDecoder(decoder, s.iScanChannels, tagged, startTime);
    storeShared(dev().fScanThreadWait, static_cast<unsigned char>(1));
    if (scanHost) scanHost->started();

    // Loop, then end.
    return finishScan(runCycle(decoder, packetsPerRead), handle, command, packetsPerRead);
}
