// SPDX-License-Identifier: MIT
// The end of a stream as one value, from doScan's result, its flags and what
// the stream saw: each end told apart, and the precedence where flags of
// several ends are up at once.
#include <gtest/gtest.h>

#include "stream.h"

namespace {

// Checks how a finished stream is reduced to one end value and a separate confirmed flag. Each row
// pairs a set of observations with three flag values and the expected outcome. The loop copies the
// flags into the library's globals, then calls kd::classifyStreamEnd, which is handed only the
// observations and the output pointer. No device or thread takes part, so combinations that are
// hard to time can be set directly.
struct Case {
    const char *name;
    kd::StreamObservations seen;
    // Row order matters: 1, 0, 0 is an echoed end-scan, while 0, 0, 1 is a local overflow without
    // an echo.
    unsigned char echo, readTime, localWrap;
    KD_ScanEnd end;
    // Not implied by end: KD_SCAN_END_DEVICE_OVERFLOW is expected confirmed in one row and
    // unconfirmed in another.
    bool confirmed;
};

// The baseline that the rows alter. The values are positional and all bool, so reordering the
// fields of StreamObservations would still compile but change what every row means.
constexpr kd::StreamObservations kStopped{false, true, false, false, false, true, false, false, false, false};

// Takes s by value, so the shared baseline stays as it is. The plain function pointer accepts only
// lambdas without captures.
kd::StreamObservations with(kd::StreamObservations s, void (*change)(kd::StreamObservations &))
{
    change(s);
    return s;
}

TEST(StreamEnd, EachEndIsToldApartByItsFlags)
{
    using O = kd::StreamObservations;
    const Case cases[] = {
        {"stop request", kStopped, 1, 0, 0, KD_SCAN_END_REQUESTED, true},
        {"stop request, no echo", kStopped, 0, 0, 0, KD_SCAN_END_UNCONFIRMED, false},
        {"sample count", with(kStopped, [](O &s) { s.countReached = true; }), 1, 0, 0, KD_SCAN_END_SAMPLE_COUNT,
         true},
        {"sample count, no echo", with(kStopped, [](O &s) { s.countReached = true; }), 0, 0, 0,
         KD_SCAN_END_UNCONFIRMED, false},
        // The first end-scan command went unanswered, the second was echoed:
        // the end is confirmed, though the specified flag tells of the first.
        {"stop request, the second command echoed", with(kStopped, [](O &s) { s.secondEcho = true; }), 0, 0, 0,
         KD_SCAN_END_REQUESTED, true},
        {"sample count, the second command echoed",
         with(kStopped,
              [](O &s) {
                  s.countReached = true;
                  s.secondEcho = true;
              }),
         0, 0, 0, KD_SCAN_END_SAMPLE_COUNT, true},
        // Unplugged during the end-scan exchange: gone, not unconfirmed.
        {"sample count, gone during the end",
         with(kStopped,
              [](O &s) {
                  s.countReached = true;
                  s.goneAtEnd = true;
              }),
         0, 0, 0, KD_SCAN_END_DEVICE_GONE, false},
        {"stop request, gone during the end", with(kStopped, [](O &s) { s.goneAtEnd = true; }), 0, 0, 0,
         KD_SCAN_END_DEVICE_GONE, false},
        // The cause of the end comes first: the overflow ended the scan.
        {"device overflow, gone during the end",
         with(kStopped,
              [](O &s) {
                  s.deviceOverflow = true;
                  s.goneAtEnd = true;
              }),
         0, 0, 0, KD_SCAN_END_DEVICE_OVERFLOW, false},
        {"time limit",
         with(kStopped,
              [](O &s) {
                  s.stopRequested = false;
                  // Both flags are needed for a time limit: with countIsTime alone, the row
                  // "stopped before the time limit" expects KD_SCAN_END_REQUESTED.
                  s.countReached = s.countIsTime = true;
              }),
         1, 0, 0, KD_SCAN_END_TIME_LIMIT, true},
        {"time limit, no echo",
         with(kStopped,
              [](O &s) {
                  s.stopRequested = false;
                  s.countReached = s.countIsTime = true;
              }),
         0, 0, 0, KD_SCAN_END_UNCONFIRMED, false},
        {"stopped before the time limit", with(kStopped, [](O &s) { s.countIsTime = true; }), 1, 0, 0,
         KD_SCAN_END_REQUESTED, true},
        {"a stop the stream did not ask for", with(kStopped, [](O &s) { s.stopRequested = false; }), 1, 0, 0,
         KD_SCAN_END_REQUESTED, true},
        {"device overflow", with(kStopped, [](O &s) { s.deviceOverflow = true; }), 1, 0, 0,
         KD_SCAN_END_DEVICE_OVERFLOW, true},
        {"local overflow, also the device's", with(kStopped, [](O &s) { s.deviceOverflow = true; }), 0, 0, 1,
         KD_SCAN_END_LOCAL_OVERFLOW, false},
        {"read time, also a local overflow", kStopped, 1, 1, 1, KD_SCAN_END_READ_TIME_LIMIT, true},
        {"read time after the count", with(kStopped, [](O &s) { s.countReached = true; }), 1, 1, 0,
         KD_SCAN_END_READ_TIME_LIMIT, true},
        {"usb error",
         with(kStopped,
              [](O &s) {
                  // The echo flag is 1 here, yet a failed result must leave the end unconfirmed.
                  s.failedResult = s.usbErrorEnd = true;
              }),
         1, 0, 0, KD_SCAN_END_USB_ERROR, false},
        {"device gone",
         with(kStopped,
              [](O &s) {
                  s.failedResult = s.usbErrorEnd = s.deviceGone = true;
              }),
         1, 0, 0, KD_SCAN_END_DEVICE_GONE, false},
        {"ring failed after the start command",
         with(kStopped,
              [](O &s) {
                  // usbErrorEnd decides between this row and the last one: both have failedResult
                  // up and started down, but without usbErrorEnd the end is
                  // KD_SCAN_END_START_REFUSED.
                  s.failedResult = s.usbErrorEnd = true;
                  s.started = false;
              }),
         0, 0, 0, KD_SCAN_END_USB_ERROR, false},
        {"start failed, an earlier echo's flag still up",
         with(kStopped,
              [](O &s) {
                  s.failedResult = true;
                  s.started = false;
              }),
         1, 0, 0, KD_SCAN_END_START_REFUSED, false},
    };
    for (const Case &c : cases) {
        // All three globals are written for every row, so no flag carries over from the row
        // before.
        fGotCorrectEndScanCodes = c.echo;
        fPossibleScanPower_Err = c.readTime;
        scanStruct.fLocalBufferWrap = c.localWrap;
        // Starts as the opposite of the expected value, so a call that never writes the output
        // fails the check.
        bool confirmed = !c.confirmed;
        EXPECT_EQ(kd::classifyStreamEnd(c.seen, &confirmed), c.end) << c.name;
        EXPECT_EQ(confirmed, c.confirmed) << c.name;
    }
}

}  // namespace
