// SPDX-License-Identifier: MIT
// Every exported variable, AllowPrintf and testVal, and the library's voice:
// its diagnostic lines, the host's callback for them, and the last error.
#include "internal.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {

// Holds the one definition of each variable that the library shares with its hosts under C names,
// and the helpers through which other code prints and reports failures. The variables have static
// storage, so those without an initialiser start at zero. The printing helpers take their gate
// from the caller instead of reading fAllowPrintf themselves.
unsigned char str_tx[8];
unsigned char *dataOut;
int32_t iLenIn = 8;
int32_t iLenOut = 32;
int32_t iRetCode;
int32_t iErr;
unsigned char fAllowPrintf;
unsigned char bDBG;
unsigned char fSignedOn;
libusb_device_handle *hDevice_global;
libusb_device **devs;
int64_t cnt;
unsigned char fDone;
double dblActualRate;
double dblDevActualRate;
uint16_t usDeviceID;
unsigned char bSingleChanScanChan;

ScanControlBlock scanStruct;
ReadRequestRing scan_read_callback_struct;
unsigned char fContinuousScan, fTimedScan, fScanSeconds, fScanMinutes, fScanHours, fContScanDone;
uint32_t uiScanSeconds, uiScanMinutes, uiScanHours;
double dblDataRate;
unsigned char fScanThreadWait, fUSB_ERROR, fPossibleScanPower_Err, fPossibleScanUSB_Err, fBadScanEnd, fEndScanTokenSent,
    fGotCorrectEndScanCodes;
unsigned char aEndScanCodes[5];
unsigned char *paEndScanCodes;
unsigned char bCurrentCall;

unsigned char bUsbLibInitSuccess, bInitLibSuccess, fDoDispData, fUSB_hasHotPlut, bLastDigin, fMainScanLoopBusy,
    fDoScanLog, fCurrentScanTypeChanged, fScanThreadActive, fGotDigin;
int32_t interface_ref, digOutTemp, tRet, alt_interface, interface_number;
uint32_t uiScansToDo;
double analogOutTemp, dblRate, dblVolts;
uint64_t threadID, win_body, transfer;
uint64_t tid[2];

// Prints the scan command and the value given, whatever the gates say.
void testVal(uint16_t value)
{
    kd::sayf(true, "\ngot newVal: %x\n", static_cast<unsigned>(dev().scanStruct.iScanCommand));
    kd::sayf(true, "\ngot newVal: %x\n", static_cast<unsigned>(value));
}

void AllowPrintf(unsigned char allow)
{
    kd::storeShared(fAllowPrintf, allow);
}

}  // extern "C"

// The records' layouts as hosts rely on them: with 8-byte pointers (64-bit
// hosts), and with 4-byte ones (32-bit ARM, armhf), where each pointer takes 4.
constexpr bool kWidePointers = sizeof(void *) == 8;
// kWidePointers only tells 8 from everything else, so this keeps another pointer size from being
// checked against the 4-byte figures.
static_assert(sizeof(void *) == 8 || sizeof(void *) == 4);
static_assert(sizeof(ScanControlBlock) == (kWidePointers ? 64 : 56) &&
              alignof(ScanControlBlock) == (kWidePointers ? 8 : 4));
// Both this offset and the record's size shrink by 8, as two pointers of 4 bytes less each would
// give.
static_assert(offsetof(ScanControlBlock, iScanCommand) == (kWidePointers ? 52 : 44));
static_assert(sizeof(ReadRequestRing) == (kWidePointers ? 256 : 172));
static_assert(sizeof(tid) == 16 && sizeof(win_body) == 8 && sizeof(interface_ref) == 4);

namespace kd {

namespace {

thread_local bool t_keepLines = false;
thread_local char t_lastLine[256] = "";
thread_local char t_lastError[256] = "";

// The host's channel for the diagnostics; null: standard output.
std::atomic<KD_LogCallback> g_logCallback{nullptr};
std::atomic<void *> g_logUser{nullptr};
// A line said in parts (printf pieces without their newline) waits here, per
// thread, until its newline comes: the host gets whole lines.
thread_local std::string t_partLine;

// The last non-empty line said, without its newlines.
void keepLine(const char *text)
{
    while (*text == '\n') ++text;
    std::size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '\n') --n;
    if (n == 0) return;
    std::snprintf(t_lastLine, sizeof t_lastLine, "%.*s", static_cast<int>(n), text);
}

// Printed text to standard output, or line by line to the host's callback.
void emit(const char *text)
{
    const KD_LogCallback callback = g_logCallback.load(std::memory_order_acquire);
    if (!callback) {
        std::fputs(text, stdout);
        return;
    }
    void *user = g_logUser.load(std::memory_order_acquire);
    for (const char *at = text; *at;) {
        const char *end = std::strchr(at, '\n');
        if (!end) {
            t_partLine += at;
            return;
        }
        t_partLine.append(at, static_cast<std::size_t>(end - at));
        callback(t_partLine.c_str(), user);
        t_partLine.clear();
        at = end + 1;
    }
}

void vsay(bool gate, const char *format, va_list args)
{
    const bool keep = t_keepLines;
    if (!gate && !keep) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    if (keep) keepLine(line);
    if (gate) emit(line);
}

}  // namespace

void keepLines(bool on)
{
    t_keepLines = on;
    t_lastLine[0] = '\0';
}

const char *lastLine()
{
    return t_lastLine;
}

void setLastLine(const char *line)
{
    t_lastLine[0] = '\0';
    keepLine(line);
}

void setLastError(const char *why)
{
    std::snprintf(t_lastError, sizeof t_lastError, "%s", why ? why : "");
}

void setLastErrorf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(t_lastError, sizeof t_lastError, format, args);
    va_end(args);
}

const char *lastError()
{
    return t_lastError;
}

void setLogCallback(KD_LogCallback callback, void *user)
{
    g_logUser.store(user, std::memory_order_release);
    g_logCallback.store(callback, std::memory_order_release);
}

void say(bool gate, const char *line)
{
    if (t_keepLines) keepLine(line);
    if (!gate) return;
    emit(line);
    emit("\n");
}

void sayTerminalControl(bool gate, const char *sequence)
{
    // Meaningful on a terminal only: a host's channel gets lines, not control sequences.
    if (gate && !g_logCallback.load(std::memory_order_acquire)) std::fputs(sequence, stdout);
}

unsigned char fail(bool gate, int32_t *error, int32_t status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsay(gate, format, args);
    va_end(args);
    storeError(error, status);
    return 0;
}

void sayf(bool gate, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsay(gate, format, args);
    va_end(args);
}

}  // namespace kd

extern "C" {

void KD_SetLogCallback(KD_LogCallback callback, void *user)
{
    kd::setLogCallback(callback, user);
}

const char *KD_LastError(void)
{
    return kd::lastError();
}

}  // extern "C"
