// SPDX-License-Identifier: MIT
// Every bound of the library's waits, in one place, each with why it has its
// value; the sum that closeDev's wait must cover is checked beside them.
// The device's own numbers (its read time-out, buffer, rates) are in
// shared/device_numbers.h.
#pragma once

#include <chrono>

#include <KD_USB2.h>

#include "shared/device_numbers.h"

namespace kd {

// ---- the command/reply exchange ----------------------------------------------------
// A command write (calibration, discovery, operations, resets, the scan's
// start and its end-scan command): a device that takes longer is not there.
inline constexpr unsigned kCommandWriteMs = 2000;
// A reply read of the single operations: a conversion takes far less.
inline constexpr unsigned kReplyReadMs = 5000;
// The writes that had no time limit (sign-on, its channel, CMD_RATE,
// CMD_CHANNEL, resetSimple's CMD_RESET): generous for a busy device, yet a
// dead one cannot hold the call.
inline constexpr unsigned kPatientWriteMs = 5000;

// ---- the sign-on, the rate and the resets: the protocol's own waits ------------------
// sendSignon's CMD_RATE write, and resetDevFirmware's CMD_SIGNON write.
inline constexpr unsigned kSignonWriteMs = 8;
// The sign-on reply reads (sendSignon, sendSignonToken, resetDevFirmware).
inline constexpr unsigned kSignonReplyReadMs = 32;
// The pause before each sign-on reply read: the device answers within it.
inline constexpr unsigned kSignonReplyPauseUs = 4000;
// The rate echo reads (sendSignon, sendRate): the new rate takes effect first.
inline constexpr unsigned kRateEchoReadMs = 4000;
// The pause before each rate echo read of sendSignon.
inline constexpr unsigned kRateEchoPauseUs = 2000;

// ---- quieting a device as it is opened ------------------------------------------------
// The longest a streaming device stays silent: one packet at the lowest rate
// (10 samples at 37.5 Hz, 267 ms), with room for a busy bus. An idle device
// costs this one read.
inline constexpr unsigned kQuietingSilenceMs = 300;
// A quieting drain transfer takes many records; each one is tested for the
// echo. It is large enough that a device streaming on at its pace after
// CMD_END_SCAN cannot fill it within one silence window below about 13,600
// records a second (136 kHz), so its reads come back short once its buffer is read.
inline constexpr int kQuietingDrainRecords = 4096;
// After the echo of the open's end-scan command, one short read makes sure
// nothing else is queued behind it (a stale echo of an earlier host's command
// may have come first): what the device holds already comes within a few
// frames of the bus, long before this.
inline constexpr unsigned kQuietingTailMs = 10;
// A bound against a host that reads slower than the device sends; the drain's
// own bounds end a device that ignores the command within a few seconds.
inline constexpr auto kQuietingCap = std::chrono::seconds(60);

// ---- the scan's reads ----------------------------------------------------------------
using device::kScanReadTimeoutMs;
// libusb completes every read by its own time-out; past this a read is taken as lost.
inline constexpr unsigned kLostReadMs = kScanReadTimeoutMs + 2000;
// A cancelled read waited for, in the cycle and the drain.
inline constexpr unsigned kCancelMs = 1000;
// Every read still in flight retired at once.
inline constexpr unsigned kRetireMs = 3000;

// ---- the scan's end ----------------------------------------------------------------
// The end-scan command's write.
inline constexpr unsigned kEndWriteMs = kCommandWriteMs;
// What the device sends after the end-scan command is read this many records at a time.
inline constexpr int kEndDrainRecords = 512;
// A read of the end's drain that times out without a byte: the device is silent.
inline constexpr unsigned kEndSilenceMs = 3000;
// A moment between two reads of the end's drain, for the process's other
// threads; the device's buffer holds what it sends meanwhile.
inline constexpr unsigned kEndDrainPauseUs = 100;
// The whole of one drain: a device that streams on at a low rate never sends
// more than it could hold, nor falls silent. Generous: the deepest buffer
// takes under 150 reads.
inline constexpr unsigned kDrainCapMs = 10000;
// Longest a scan takes to end once asked to: its reads waited for (a lost one
// cancelled), the end-scan write and the drain to its echo, or the stop of the
// stream after a USB error.
inline constexpr unsigned kScanStopBoundMs = 60000;
// closeDev's wait covers the longest end once the stop is asked for: the read
// waited for (lost, then cancelled), the others drained (each lost one
// cancelled), the retire, then the end-scan command and its drain, and once
// more when the end is not confirmed.
static_assert(kScanStopBoundMs >=
              kLostReadMs + kCancelMs + device::kRingSlots * kCancelMs + kRetireMs + 2 * (kEndWriteMs + kDrainCapMs));
// A closing scan only stores flags (no exchange, no lock), so it is over in
// moments: a call that meets it waits instead of being refused. The bound is
// for a scan thread that the system does not run for a while.
inline constexpr auto kClosingBound = std::chrono::seconds(2);

// ---- enumeration and ownership -------------------------------------------------------
// Enumeration can fail for a moment (another process enumerating or opening
// at the same time, a device coming or going): a few tries, pauses growing by this.
inline constexpr int kListTries = 4;
inline constexpr auto kListPause = std::chrono::milliseconds(20);
// A holder that closed its file or died a moment ago may still count as one
// (the claim goes with its last descriptor); one that no process shows is
// asked for again this often, this far apart, before the device counts as held.
inline constexpr int kUnseenHolderTries = 10;
inline constexpr auto kUnseenHolderPause = std::chrono::milliseconds(20);

}  // namespace kd
