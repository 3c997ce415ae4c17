// SPDX-License-Identifier: MIT
// The drain to the end-scan echo (echo_drain.cpp): what a device sends after
// CMD_END_SCAN, read and tested record by record for the echo, within bounds
// that the caller gives as one value. The open's quieting and the end of a
// scan both use it, each with its own bounds; its waits run on the scan clock.
#pragma once

#include "internal.h"
#include "scan_clock.h"

#include <cstdint>

namespace kd {

// Milliseconds from the scan clock's now to `deadline`; 0 once it has passed.
unsigned msLeft(ScanClock::time_point deadline);

// How a drain ended.
enum class Drain {
    echo,     // the echo came: the device has stopped
    silence,  // a whole silence read without a byte: the device is not streaming
    gone,     // the device is no longer there
    failed,   // a read failed otherwise
    tooMuch,  // more than the device could have held after the command: it did not stop
    paced,    // reads in a row that it filled only in part, with no echo: it streams on at its pace
    timeCap,  // still sending when the drain's time ran out: it did not stop
};

// The bounds and rules of one drain.
struct DrainBounds {
    ScanClock::time_point deadline;  // the drain's time cap, on the scan clock
    unsigned silenceMs = 0;          // a read that waits this long for nothing finds the device silent
    uint64_t mostRecords = 0;        // more records than this: tooMuch
    int bufferRecords = 1;           // records one read takes
    // A record that a read delivered only in part counts, and is tested for
    // the echo with its missing bytes as zeros (so that no earlier bytes
    // complete it); else it is ignored.
    bool partialRecords = false;
    int pacedReads = 0;       // this many part-filled reads in a row: paced (0: the rule is off)
    unsigned pauseUs = 0;     // between reads
    bool hostStatus = false;  // each read's status goes to iRetCode, for the host to see
};

// What a drain read.
struct Drained {
    Drain end = Drain::failed;
    int status = 0;                       // the last read's libusb status
    uint64_t records = 0;                 // records read, the echo and those behind it in its transfer among them
    uint64_t behindEcho = 0;              // records after the echo in its transfer
    unsigned char echo[kReplySize] = {};  // the echo, when it came
};

// Reads what the device behind `handle` sends, many records a read, to its
// echo, to a silent read, to a failed read, or to the first bound it passes.
Drained drainToEcho(libusb_device_handle *handle, const DrainBounds &bounds);

}  // namespace kd
