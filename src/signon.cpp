// SPDX-License-Identifier: MIT
// The sign-on sequence: port reset, sign-on reply, rate and echo, channel 0.
#include "internal.h"

#include <unistd.h>

#include <algorithm>

namespace kd {

// Reads bytes 26 to 31, so `reply` must hold at least 32 bytes. The lowest bit of byte 26 is
// masked off before printing: 0x81 is shown as 0x80, while the other five bytes are printed as
// they came.
void printSignonResults(bool gate, const unsigned char *reply, const char *name)
{
    say(gate, "signon results:");
    sayf(gate, "%s[26]: 0x%x\n", name, reply[26] & 0xFE);
    for (int i = 27; i <= 30; ++i) sayf(gate, "%s[%d]: 0x%x\n", name, i, reply[i]);
    sayf(gate, "%s[31]: 0x%x\n\n", name, reply[31]);
    say(gate, "NOTE: may be all zeoes after first signon?");
}

}  // namespace kd

extern "C" {

// Returns 1 only after reset, sign-on reply, rate echo and channel change have all succeeded, in
// that order; any earlier exit returns 0. The exits through fail() pass `error` on to be stored,
// but the refusals just below and a missing rate echo return without writing it, so callers must
// go by the return value.
unsigned char sendSignon(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char channel, const double *rate,
                         unsigned char debug, int32_t *error)
{
    // Served while the device may stream: the port reset comes first.
    if (kd::refuseDuringScan("sendSignon") || kd::refuseWhileReadsLost("sendSignon") || !handle || !rate) return 0;
    // Gates printing only: while keepLines is on for this thread, the lines are still kept for
    // lastLine() even when this is false.
    const bool p = kd::printsWithDebug(debug);
    unsigned char *reply = kd::replyBuffer();

    // The port reset puts the device back at its power-on rate: the rate is
    // known again only once the whole sequence has succeeded.
    kd::forgetProgrammedRate();
    std::fill_n(reply, kd::kReplySize, 0);
    kd::buildCommand(CMD_SIGNON, 0);
    // libusb returns 0 or a negative code. LIBUSB_ERROR_NOT_FOUND means the device has to be found
    // and opened again, as this handle is no longer valid.
    int status = libusb_reset_device(handle);
    if (status < 0)
        return kd::fail(p, error, status,
                        "Error in reset: %d \n"
                        "exiting signon - FAILED\n",
                        status);
    kd::say(p, "sending signon token");
    status = kd::writeCommand(handle, kd::kPatientWriteMs);
    if (status != 0)
        return kd::fail(p, error, status,
                        "error %d sending signon token \n"
                        "exiting signon - FAILED\n",
                        status);
    kd::say(p, "signon token-send success\n");

    // Sign-on reply: at most two reads; tempCnt carries on into the echo loop.
    std::fill_n(reply, kd::kReplySize, 0);
    unsigned tempCnt = 0;
    kd::say(p, "reading signon return vals");
    for (;;) {
        usleep(kd::kSignonReplyPauseUs);
        status = kd::readReply(handle, reply, &dev().iLenOut, kd::kSignonReplyReadMs);
        kd::sayf(p, "iRetCode %u, iLenOut: %u\n", static_cast<unsigned>(status), static_cast<unsigned>(dev().iLenOut));
        if (status == 0 && dev().iLenOut == kd::kReplySize) break;
        // A matching signature ends the retries whatever the read returned; the check after the
        // loop still wants status 0 and a full-length reply.
        if (kd::isSignonSignature(reply)) {
            kd::say(p, "got correct signon return vals");
            break;
        }
        ++tempCnt;
        kd::sayf(p, "tempCnt: %u\n", tempCnt);
        if (tempCnt >= 2) break;
    }
    if (!(status == 0 && dev().iLenOut == kd::kReplySize))
        return kd::fail(p, error, dev().iRetCode,
                        "sendSignon error %d reading signon return values\n"
                        "exiting signon - FAILED\n",
                        dev().iRetCode);
    kd::printSignonResults(p, reply, "dataOut");

    kd::say(p, "send signon getting rate codes");
    unsigned char bLow, bMid, bHigh;
    // The three bytes serve twice: they are sent as the rate command, then compared with the
    // device's echo.
    kd::rateCodesFor(*rate, deviceNumber, p, &bLow, &bMid, &bHigh);

    kd::buildRate(bLow, bMid, bHigh);
    kd::say(p, "sendSignon sending rate codes");
    status = kd::writeCommand(handle, kd::kSignonWriteMs);
    // A short write fails too, even with status 0.
    if (status != 0 || dev().iLenIn != kd::kCommandSize)
        return kd::fail(p, error, dev().iRetCode,
                        "sendSignon error %d sending rate\n"
                        "exiting signon - FAILED\n",
                        dev().iRetCode);
    kd::say(p, "rate send success.");

    bool echoed = false;
    kd::say(p, "checking rate send return vals.");
    for (;;) {
        usleep(kd::kRateEchoPauseUs);
        status = kd::readReply(handle, reply, &dev().iLenOut, kd::kRateEchoReadMs);
        kd::sayf(p, "got iRetCode: %i, iLenOut: %u \n", status, static_cast<unsigned>(dev().iLenOut));
        // The bytes decide here, not `status`, which is only printed.
        if (kd::isRateEcho(reply, bLow, bMid, bHigh)) {
            kd::printRateEcho(p, reply);
            echoed = true;
            break;
        }
        kd::say(p, "sendSignon wrong return rate codes");
        kd::say(p, "may need reset and start signon again");
        ++tempCnt;
        kd::sayf(p, "tempCnt: %u\n", tempCnt);
        kd::sayf(p, "iRetCode: %d, iLenIn: %u\n", dev().iRetCode, static_cast<unsigned>(dev().iLenIn));
        // The count includes a failed sign-on read. If the first sign-on read succeeded, three
        // wrong echoes end the loop (1, 2, 3); if it took a second read, the count starts at 1 and
        // two wrong echoes are enough.
        if (tempCnt > 2) break;
    }
    if (!echoed) {
        kd::say(p, "sendSignon - syscal failed - incorrect values returned\n");
        kd::say(p, "exiting signon - FAILED");
        return 0;
    }

    channel = 0;  // sign-on always selects channel 0
    kd::sayf(p, "sendSignon - sending channel: %d\n", channel);
    status = kd::sendCommand(handle, CMD_CHANNEL, channel, kd::kPatientWriteMs);
    kd::sayf(p, "from signon chan-change - iRetCode: %d, iLenIn: %u\n", status, static_cast<unsigned>(dev().iLenIn));
    // Failing here leaves the programmed rate forgotten, although the device has already echoed
    // it.
    if (status != 0 || dev().iLenIn != kd::kCommandSize)
        return kd::fail(p, error, dev().iRetCode, "sendSignon - error %d sending channel\n", dev().iRetCode);
    kd::say(p, "sendSignon - channel change success.\n");
    kd::say(p, "exiting signon");
    // The port reset stopped any stream, and the device answered in order.
    kd::clearMayStream();
    // Stores the rate the device can achieve, not the one requested, because
    // KD_StreamStartTriggered plans a stream from programmedRate().
    kd::rememberProgrammedRate(handle, kd::achievableRate(*rate));
    return 1;
}

}  // extern "C"
