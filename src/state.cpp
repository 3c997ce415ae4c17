// SPDX-License-Identifier: MIT
// Every exported variable, AllowPrintf and the diagnostic helpers.
#include "internal.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

extern "C" {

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

void AllowPrintf(unsigned char allow)
{
    kd::storeShared(fAllowPrintf, allow);
}

}  // extern "C"

// The records' layouts as hosts rely on them: with 8-byte pointers (64-bit
// hosts), and with 4-byte ones (32-bit ARM, armhf), where each pointer takes 4.
constexpr bool kWidePointers = sizeof(void *) == 8;
static_assert(sizeof(void *) == 8 || sizeof(void *) == 4);
static_assert(sizeof(ScanControlBlock) == (kWidePointers ? 64 : 56) &&
              alignof(ScanControlBlock) == (kWidePointers ? 8 : 4));
static_assert(offsetof(ScanControlBlock, iScanCommand) == (kWidePointers ? 52 : 44));
static_assert(sizeof(ReadRequestRing) == (kWidePointers ? 256 : 172));
static_assert(sizeof(tid) == 16 && sizeof(win_body) == 8 && sizeof(interface_ref) == 4);

namespace kd {

namespace {

thread_local bool t_keepLines = false;
thread_local char t_lastLine[256] = "";

// The last non-empty line said, without its newlines.
void keepLine(const char *text)
{
    while (*text == '\n') ++text;
    std::size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '\n') --n;
    if (n == 0) return;
    std::snprintf(t_lastLine, sizeof t_lastLine, "%.*s", static_cast<int>(n), text);
}

void vsay(bool gate, const char *format, va_list args)
{
    const bool keep = t_keepLines;
    if (!gate && !keep) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    if (keep) keepLine(line);
    if (gate) std::fputs(line, stdout);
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

void say(bool gate, const char *line)
{
    if (t_keepLines) keepLine(line);
    if (gate) std::puts(line);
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
