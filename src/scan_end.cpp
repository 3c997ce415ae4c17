// The end of a scan: drain the ring, CMD_END_SCAN, the echo wait, the final flags.
#include "scan.h"

#include <unistd.h>

#include <cstring>

namespace kd {

namespace {

ReadRequestRing &ring = scan_read_callback_struct;

void drainRing()
{
    for (int slot = KD_RING_SLOTS - 1; slot >= 0; --slot) {
        if (!loadShared(ring.afInFlight[slot])) continue;
        while (!loadShared(ring.aiCompleted[slot])) libusb_handle_events_completed(nullptr, &ring.aiCompleted[slot]);
    }
}

// Reads until the echo comes or a read fails; whatever else arrives is dropped.
void waitForEcho(libusb_device_handle *handle)
{
    unsigned char echo[kReplySize] = {};
    int32_t length = 0;
    say(gateF(), "from library -> starting wait for end-scan codes echo");
    say(gateF(), "from library -> should be: 0, 23, 3, 2, 1");
    for (;;) {
        if (readReply(handle, echo, &length, 3000) != 0) return;
        usleep(100);
        if (!isEndScanEcho(echo)) continue;
        std::memset(aEndScanCodes, 0, sizeof aEndScanCodes);
        paEndScanCodes = aEndScanCodes;
        for (int i = 0; i < 5; ++i) aEndScanCodes[i] = echo[28 - i];
        storeShared(fGotCorrectEndScanCodes, static_cast<unsigned char>(1));
        sayf(gateF(), "from library -> end-scan codes: %x, %x, %x, %x, %x\n", echo[28], echo[27], echo[26], echo[25],
             echo[24]);
        return;
    }
}

}  // namespace

void runEndPhase(libusb_device_handle *handle, unsigned char *command)
{
    storeShared(scanStruct.fScanEnded, static_cast<unsigned char>(1));
    if (!loadShared(fPossibleScanPower_Err))
        drainRing();
    else
        retireRing();  // the reads did not keep time: cancel them so the echo is not swallowed

    say(gateFB(), "sending end-scan codes");
    command[0] = CMD_END_SCAN;
    command[1] = 0x00;
    command[2] = CMD_END_SCAN;
    writeCommand(handle, command, 2000);
    storeShared(fGotCorrectEndScanCodes, static_cast<unsigned char>(0));
    if (!loadShared(fPossibleScanUSB_Err)) waitForEcho(handle);
    if (!loadShared(fGotCorrectEndScanCodes))
        sayf(gateF(), "from library -> incorrect end of scan codes (perhaps due to firmware or thread buffer wrap)");

    retireRing();
    storeShared(fEndScanTokenSent, static_cast<unsigned char>(1));
    storeShared(fScanThreadWait, static_cast<unsigned char>(0));
}

}  // namespace kd
