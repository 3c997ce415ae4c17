// The scan: start command, the ring of ten reads, the read tests, the USB-error end.
#include "scan.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kd {

namespace {

ReadRequestRing &ring = scan_read_callback_struct;
bool g_submitted[KD_RING_SLOTS];  // the slot's request is with libusb (may not have completed)
int32_t g_failure = -1;           // doScan's result after a failed start or a USB error

constexpr unsigned kReadTimeoutMs = 8000;
constexpr auto kRetireBound = std::chrono::seconds(3);

bool completed(int slot)
{
    return loadShared(ring.aiCompleted[slot]) != 0;
}

void waitFor(int slot)
{
    while (!completed(slot)) libusb_handle_events_completed(nullptr, &ring.aiCompleted[slot]);
}

// Arms a slot: clears its flag and first packet, fills and submits its request.
bool armSlot(int slot, libusb_device_handle *handle, int length)
{
    storeShared(ring.aiCompleted[slot], 0);
    std::memset(ring.apBuffers[slot], 0, kPacketSize);
    libusb_fill_bulk_transfer(ring.apTransfers[slot], handle, kEndpointIn, ring.apBuffers[slot], length,
                              scanReadCallback, &ring.aiCompleted[slot], kReadTimeoutMs);
    const int status = libusb_submit_transfer(ring.apTransfers[slot]);
    ring.aiClockStamps[slot] = static_cast<int32_t>(static_cast<uint32_t>(std::clock()));
    storeShared(ring.afInFlight[slot], static_cast<unsigned char>(1));
    g_submitted[slot] = status == 0;
    return status == 0;
}

bool startRing(libusb_device_handle *handle, int length)
{
    for (int slot = 0; slot < KD_RING_SLOTS; ++slot) {
        ring.apBuffers[slot] = static_cast<unsigned char *>(std::calloc(1, static_cast<size_t>(length)));
        ring.apTransfers[slot] = libusb_alloc_transfer(0);
        if (!ring.apBuffers[slot] || !ring.apTransfers[slot] || !armSlot(slot, handle, length)) return false;
    }
    storeShared(bCurrentCall, static_cast<unsigned char>(0));
    return true;
}

// Processor time since the slot's submission, from the 32-bit stamps (modulo 2^32).
double secondsSinceSubmission(int slot)
{
    const uint32_t now = static_cast<uint32_t>(std::clock());
    const uint32_t elapsed = now - static_cast<uint32_t>(ring.aiClockStamps[slot]);
    return elapsed / 1000000.0;
}

bool isErrorStatus(libusb_transfer_status status)
{
    return status >= LIBUSB_TRANSFER_ERROR && status <= LIBUSB_TRANSFER_OVERFLOW;
}

void failedStart()
{
    storeShared(scanStruct.fScanEnded, static_cast<unsigned char>(1));
    storeShared(scanStruct.iScanStarted, 0);
    storeShared(scanStruct.iScanStatus, 0);
}

// Also the end of a failed submission, which reports like a failed read.
int32_t *usbErrorEnd()
{
    storeShared(fUSB_ERROR, static_cast<unsigned char>(1));
    storeShared(fPossibleScanUSB_Err, static_cast<unsigned char>(1));
    say(gateF(), "\n\nscan data timeout");
    say(gateF(), "device seems to have been disconnected");
    retireRing();
    storeShared(fContScanDone, static_cast<unsigned char>(1));
    storeShared(scanStruct.fScanEnded, static_cast<unsigned char>(1));
    storeShared(scanStruct.iScanStarted, 0);
    storeShared(scanStruct.iScanStatus, 0);
    storeShared(fBadScanEnd, static_cast<unsigned char>(1));
    return &g_failure;
}

// Settings that would corrupt memory or can never work; null when all is well.
bool refuseSettings(libusb_device_handle *handle, bool tagged)
{
    const ScanControlBlock &s = scanStruct;
    char reason[120] = "";
    const int maxChannels = tagged ? 8 : 10;
    if (!handle)
        std::snprintf(reason, sizeof reason, "no device is open");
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
    else if (s.iPacketsPerRead < 1 || s.iPacketsPerRead > 255)
        std::snprintf(reason, sizeof reason, "iPacketsPerRead %d is outside 1 to 255", s.iPacketsPerRead);
    else if (s.iScanChannels < 0 || s.iScanChannels > maxChannels)
        std::snprintf(reason, sizeof reason, "iScanChannels %d is outside 0 to %d", s.iScanChannels, maxChannels);
    else if (!retireRing())
        std::snprintf(reason, sizeof reason, "reads of the previous scan are still in flight");
    else
        return false;
    sayf(gateF(), "doScan refused: %s\n", reason);
    return true;
}

}  // namespace

bool retireRing()
{
    for (int slot = 0; slot < KD_RING_SLOTS; ++slot)
        if (g_submitted[slot] && !completed(slot)) libusb_cancel_transfer(ring.apTransfers[slot]);
    const auto deadline = std::chrono::steady_clock::now() + kRetireBound;
    for (int slot = 0; slot < KD_RING_SLOTS; ++slot) {
        while (g_submitted[slot] && !completed(slot) && std::chrono::steady_clock::now() < deadline) {
            timeval tick{0, 100000};
            libusb_handle_events_timeout_completed(nullptr, &tick, &ring.aiCompleted[slot]);
        }
    }
    bool all = true;
    for (int slot = 0; slot < KD_RING_SLOTS; ++slot) {
        if (g_submitted[slot] && !completed(slot)) {
            all = false;  // still with libusb: keep it until a later retire
            continue;
        }
        libusb_free_transfer(ring.apTransfers[slot]);
        std::free(ring.apBuffers[slot]);
        ring.apTransfers[slot] = nullptr;
        ring.apBuffers[slot] = nullptr;
        g_submitted[slot] = false;
        storeShared(ring.afInFlight[slot], static_cast<unsigned char>(0));
    }
    return all;
}

}  // namespace kd

extern "C" {

void LIBUSB_CALL scanReadCallback(struct libusb_transfer *transfer)
{
    kd::storeShared(*static_cast<int32_t *>(transfer->user_data), 1);
}

void *doScan(void *)
{
    using namespace kd;
    ScanControlBlock &s = scanStruct;
    storeShared(s.uiScansInBuff, 0u);
    libusb_device_handle *handle = openDevice();
    const bool tagged = isTaggedScanCode(s.iScanCommand);
    if (refuseSettings(handle, tagged)) {
        failedStart();
        return &g_failure;
    }

    unsigned char command[kCommandSize] = {};  // the scan's own command buffer
    command[0] = static_cast<unsigned char>(s.iScanCommand & 0xFF);
    command[1] = static_cast<unsigned char>(s.iScanChannels & 0xFF);
    command[2] = static_cast<unsigned char>(command[0] + command[1]);
    storeShared(fPossibleScanPower_Err, static_cast<unsigned char>(0));
    storeShared(fPossibleScanUSB_Err, static_cast<unsigned char>(0));
    const int status = writeCommand(handle, command, 2000);
    const auto startTime = static_cast<uint32_t>(std::time(nullptr));
    if (status == LIBUSB_ERROR_IO) say(gateF(), "Error in io");
    if (status != 0) {
        say(gateF(), "Error in bulk transfer ");
        failedStart();
        return &g_failure;
    }
    storeShared(s.iScanStarted, 1);

    const int packets = s.iPacketsPerRead;
    const int length = packets * kPacketSize;
    if (!startRing(handle, length)) return usbErrorEnd();
    ScanDecoder decoder;
    prepareDecoder(decoder, s.iScanChannels, tagged, startTime);
    storeShared(fScanThreadWait, static_cast<unsigned char>(1));

    for (;;) {
        const int slot = loadShared(bCurrentCall);
        waitFor(slot);
        libusb_transfer *request = scan_read_callback_struct.apTransfers[slot];

        const double elapsed = secondsSinceSubmission(slot);
        const double perPacket = ((1.0 / loadShared(dblDataRate)) * 4.0) * 10.0;
        if (elapsed > packets * perPacket) storeShared(fPossibleScanPower_Err, static_cast<unsigned char>(1));
        if (isErrorStatus(request->status)) storeShared(fUSB_ERROR, static_cast<unsigned char>(1));
        if (loadShared(fPossibleScanPower_Err)) {
            storeShared(fUSB_ERROR, static_cast<unsigned char>(1));
            say(gateF(), "\n\nscan data timeout");
            sayf(gateF(), "packet read-time taken: %lf,  packet max read-time needed: %lf \n", elapsed, perPacket);
        } else if (loadShared(fUSB_ERROR)) {
            return usbErrorEnd();
        }

        if (const unsigned decision = decodeRead(decoder, request->buffer, packets)) {
            announceDecision(decision);
            break;
        }
        storeShared(scan_read_callback_struct.afInFlight[slot], static_cast<unsigned char>(0));
        if (!armSlot(slot, handle, length)) return usbErrorEnd();
        storeShared(bCurrentCall, static_cast<unsigned char>((slot + 1) % KD_RING_SLOTS));
    }
    runEndPhase(handle, command);
    return nullptr;
}

}  // extern "C"
