// SPDX-License-Identifier: MIT
// What the library's files share and hosts never see.
#pragma once

#include <KD_USB2.h>

#include "device_state.h"
#include "bounds.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace kd {

// ---- endpoints and time-outs -------------------------------------------------
constexpr unsigned char kEndpointOut = 0x02;
constexpr unsigned char kEndpointIn = 0x81;
constexpr int kCommandSize = 8;
constexpr int kReplySize = 32;
// The time-outs of the exchange are in bounds.h with every other bound.

// ---- fields shared with another thread (the scan and the host) --------------
// The exported variables keep their plain layout; the library reaches the ones
// that two threads touch through atomic_ref so that the scan is race free.
template <class T>
inline T loadShared(T &v)
{
    return std::atomic_ref<T>(v).load(std::memory_order_acquire);
}
template <class T>
inline void storeShared(T &v, T value)
{
    std::atomic_ref<T>(v).store(value, std::memory_order_release);
}

template <class T>
inline void fetchSubShared(T &v, T amount)
{
    std::atomic_ref<T>(v).fetch_sub(amount, std::memory_order_acq_rel);
}

// ---- diagnostic gates ----------------------------------------------------------
// Whether a line may be printed: the host allows it (fAllowPrintf) ...
inline bool printsAllowed()
{
    return loadShared(fAllowPrintf) != 0;
}
// ... and the call's own debug flag is set
inline bool printsWithDebug(unsigned char debug)
{
    return printsAllowed() && debug != 0;
}
// ... and the device's bDBG is set
inline bool printsWithDeviceDebug()
{
    return printsAllowed() && loadShared(dev().bDBG) != 0;
}
// The call's debug flag alone (lines the library prints whatever fAllowPrintf says).
inline bool debugAsked(unsigned char debug)
{
    return debug != 0;
}

// A handle's call keeps the last line the library says on its thread, printed
// or not, as the call's reason (without newlines); "" when none was said.
void keepLines(bool on);
const char *lastLine();
void setLastLine(const char *line);
// Why the thread's last extension call failed or was refused (KD_LastError).
void setLastError(const char *why);
void setLastErrorf(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *lastError();
void setLogCallback(KD_LogCallback callback, void *user);
// A terminal control sequence under a gate: to standard output only, never to a host's callback.
void sayTerminalControl(bool gate, const char *sequence);

// puts/printf under a gate; the texts are the library's fixed messages.
void say(bool gate, const char *line);
void sayf(bool gate, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- the command/reply exchange -------------------------------------------------
// Writes bytes 0..2 of a command into str_tx (byte 2 = check byte); the rest stays.
void buildCommand(unsigned char code, unsigned char argument);
// Writes CMD_RATE's five bytes into str_tx.
void buildRate(unsigned char bLow, unsigned char bMid, unsigned char bHigh);
// Writes CMD_DAC's five bytes into str_tx.
void buildDac(unsigned char high, unsigned char value);

// Writes `command` (8 bytes) to the OUT endpoint; status into iRetCode, count into iLenIn.
int writeCommand(libusb_device_handle *handle, unsigned char *command, unsigned timeoutMs);
inline int writeCommand(libusb_device_handle *handle, unsigned timeoutMs)
{
    return writeCommand(handle, dev().str_tx, timeoutMs);
}
// The exchange's first step: `code, argument` built in str_tx, then written.
inline int sendCommand(libusb_device_handle *handle, unsigned char code, unsigned char argument, unsigned timeoutMs)
{
    buildCommand(code, argument);
    return writeCommand(handle, timeoutMs);
}
// Reads one 32-byte reply into `buffer`; status into iRetCode, count into *length.
int readReply(libusb_device_handle *handle, unsigned char *buffer, int32_t *length, unsigned timeoutMs);

// The library's one reply buffer (dataOut points at it from the first use on).
unsigned char *replyBuffer();

// Stores a failing status through a routine's error pointer (hosts may pass null).
inline void storeError(int32_t *error, int32_t status)
{
    if (error) *error = status;
}

// The failure road of a device routine: its message under the gate (printf
// style; a puts line is the same text ending in "\n"), the status through the
// error pointer, and the result 0.
unsigned char fail(bool gate, int32_t *error, int32_t status, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The same without a message.
inline unsigned char fail(int32_t *error, int32_t status)
{
    storeError(error, status);
    return 0;
}

// ---- a scan at a time ---------------------------------------------------------
// True, with the line "<routine> refused: a scan is running" under F, while a
// scan runs: the scan owns the device's IN endpoint and the shared status
// variables until doScan returns, so no other exchange may start.
bool refuseDuringScan(const char *routine);
// Waits until no scan runs, at most `boundMs`; true when none runs.
bool waitForScanToEnd(unsigned boundMs);
// closeDev's step: unless a scan runs, takes the open device out of
// hDevice_global (which becomes null) into *handle, in one step with the
// scan's claim, so that no scan starting meanwhile can take a closing handle;
// the rate the library set it to is forgotten. False, taking nothing, while a
// scan runs.
bool takeDeviceUnlessScanning(libusb_device_handle **handle);
// kScanStopBoundMs (bounds.h) bounds how long a scan takes to end once asked to.

// ---- a device that may still be streaming --------------------------------------
// A scan whose end the device never confirmed (the end-scan write failed, no
// echo came, a read stayed with libusb) may have left the device sending scan
// data, which any later reply read would take for a reply. From then on every
// exchange refuses, naming the cause, until the device is opened again through
// KD_OpenDevice (which quiets it) or signed on again.
// `cause` is a fixed text, kept by pointer.
void markMayStream(const char *cause);
void clearMayStream();
// The cause while the device may stream, else null.
const char *mayStreamCause();
// True, with "<routine> refused: a read of the last scan is still with
// libusb, which may no longer time transfers out" under F, while a read of the
// last scan has not come back: a synchronous transfer could then wait forever.
bool refuseWhileReadsLost(const char *routine);
// refuseDuringScan, and also "<routine> refused: the device may still be
// streaming (<cause>); open it again or sign on" while the device may stream,
// and refuseWhileReadsLost.
bool refuseExchange(const char *routine);

// The deepest buffer of the family, in 32-byte records: after CMD_END_SCAN a
// device sends at most this much before it falls silent or echoes.
constexpr unsigned kLargestDeviceBufferRecords = 65536;

// What became of quieting a device that was just opened.
struct Quieting {
    bool quiet = false;         // silent now: replies can be trusted
    bool wasSending = false;    // it sent something unasked, and was stopped (or not)
    int status = 0;             // the libusb status of the failing step
    const char *why = nullptr;  // the failing step, a fixed text
    unsigned long dropped = 0;  // records read and dropped
    bool ignoresEndScan = false;  // it streamed on through every CMD_END_SCAN
};
// Makes sure the device behind `handle` sends nothing unasked before any
// exchange: CMD_END_SCAN and a read to its echo, then a short read that must
// find nothing more (an idle device costs one exchange); where that does not
// settle it, the device is read to silence, gets CMD_END_SCAN again and is
// drained to its echo or to silence, bounded by its buffer, and must then be
// silent. One that streams on at its pace through the command (reads it fills
// only in part, no echo) is given up after the second. Touches none of the
// exported variables.
Quieting quietDevice(libusb_device_handle *handle);

// ---- one owner per device ---------------------------------------------------------
// Who holds a device's interface, as the processes' open files show it: a
// process with the device node open for reading and writing.
struct DeviceHolder {
    long pid = 0;  // 0: not found (gone a moment ago, or another user's process)
    bool thisProgram = false;
    char program[32] = "";
};
// `asking`: this process has a handle of its own open on the device that is
// not the holder (the one that was refused); only a second one is.
DeviceHolder findHolder(libusb_device *device, bool asking);
DeviceHolder thisProgram();
// "device N (serial S, bus BBB address AAA) is in use by another program
// (PID P, NAME)", shorter where the serial or the holder is not known.
void describeHolder(libusb_device *device, const char *serial, const DeviceHolder &h, char *out, std::size_t size);
// Claims interface 0 of a handle just opened, before anything is sent. 0, or
// libusb's status: LIBUSB_ERROR_BUSY when another open file holds it, with
// the line above in `why` (a holder that no process shows is asked for again
// for a moment first: it may be closing).
int claimDevice(libusb_device_handle *handle, char *why, std::size_t whySize);
// An open's first step: the claim; on a refusal the handle is closed, the
// status goes into iRetCode, the line above is printed under `gate` and kept
// for KD_OpenFailure, and the result is false.
bool takeOwnership(libusb_device_handle *handle, bool gate);
// Releases the claim and closes the handle, and lets libusb free its event
// source at once. Null: nothing.
void closeHandle(libusb_device_handle *handle);
// What KD_OpenFailure gives this thread: why its last open failed, "" after one that opened.
void setOpenFailure(const char *why);

// ---- reply tests -----------------------------------------------------------------
bool isSignonSignature(const unsigned char *reply);
bool isRateEcho(const unsigned char *reply, unsigned char bLow, unsigned char bMid, unsigned char bHigh);
bool isEndScanEcho(const unsigned char *reply);
// The rate codes and achievable rate of a request, with the two rate messages.
double rateCodesFor(double requested, uint16_t deviceNumber, bool gate, unsigned char *bLow, unsigned char *bMid,
                    unsigned char *bHigh);
// "got correct syscal return vals" and reply bytes 24..31.
void printRateEcho(bool gate, const unsigned char *reply);
// "signon results:" and reply bytes 26..31 under the given buffer name.
void printSignonResults(bool gate, const unsigned char *reply, const char *name);

// ---- the rate the device runs at ---------------------------------------------------
// The achievable rate of a request by calcRateCodes' rule (the 13-bit divider
// whose period is nearest), without calcRateCodes' write of dblActualRate.
double achievableRate(double requested);
// The rate the device behind `handle` runs at as this library last set it (a
// sign-on, or a rate change the device echoed, through that handle); 0 when
// not known: none yet, or a sign-on, rate change or reset since that did not
// succeed, or the device was closed. A device opened and taken as signed on
// by another program has no known rate.
double programmedRate(libusb_device_handle *handle);
void rememberProgrammedRate(libusb_device_handle *handle, double rate);
void forgetProgrammedRate();

// ---- shared by the DAC and its tests -------------------------------------------
// The 14-bit DAC code for a request in volts (clamped to 0..16383); false for NaN.
bool dacCode(double volts, int16_t *code);

}  // namespace kd

// The entry points outside namespace kd reach their device the same way.
using kd::dev;
