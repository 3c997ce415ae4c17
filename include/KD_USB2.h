/* SPDX-License-Identifier: MIT */
/**
 * @file KD_USB2.h
 * @brief Host interface of libKD_USB2, the driver library for the KD USB
 * data-acquisition family (24-bit ADC, 14-bit DAC, digital I/O, calibration).
 *
 * The library keeps its state in the exported variables below; hosts read and
 * write them by name between calls and make one call at a time. Routines return
 * 1 for success and 0 for failure; a failing libusb status is left in iRetCode
 * and stored through the routine's error pointer (iErr for the EX_ entry points).
 * Diagnostics go to standard output while fAllowPrintf is non-zero.
 *
 * Usable from C99 and C++. Link with -lKD_USB2 (pkg-config kd-usb2, or the
 * CMake package KD_USB2 and its target KD_USB2::KD_USB2).
 *
 * @par Diagnostics
 * Each message has a gate: F prints while fAllowPrintf is non-zero; F+D also
 * needs the call's own debug argument; F+B also needs bDBG; D needs the debug
 * argument alone. With fAllowPrintf 0, as at load, only testVal and one
 * sign-on line ("#**# got WRONG signon return vals") print.
 *
 * @par Thread rule
 * The library creates no thread, but for a stream's (the extension
 * KD_StreamStart, which runs doScan on it). Make one call at a time, from any thread:
 * str_tx, dataOut, iRetCode, iLenIn, iLenOut, iErr and bDBG belong to one
 * exchange at a time. doScan runs on a thread of the host's; while it runs the
 * host's other threads only read the scan's record and flags, take samples and
 * ask it to stop with the KD_Scan helpers. Every routine that would exchange
 * with the device refuses while a scan runs (result 0, "NAME refused: a scan is
 * running" under F); closeDev first asks the scan to stop and waits for it.
 *
 * @par fork()
 * A child made by fork() while a scan or a stream runs has neither: the scan,
 * the device and libusb's state behind them are the parent's, and libusb
 * cannot be used across fork. In the child hDevice_global is null, closeDev
 * returns 1 at once and sends nothing, and no routine waits for the parent's
 * scan; the parent's scan goes on whole.
 *
 * @par Handles
 * No null handle reaches libusb: a routine given a null handle, and the EX_
 * operations while hDevice_global is null (after closeDev or clearDevHandle),
 * return 0 and send nothing. A handle the host passes is used as given:
 * passing one after closing it is the host's fault, as with libusb itself.
 */
#ifndef KD_USB2_H
#define KD_USB2_H

#include <stdint.h>

/* libusb.h declares zero-length arrays, which ISO C++ rejects under -pedantic:
 * keep its warnings out of hosts that build with -pedantic -Werror. */
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
#include <libusb.h>
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "KD_USB2_vendor.h" /* DEVICE_VENDOR_ID of this build */

/** Marks the exported functions and variables (default visibility: the
 * library is built with hidden visibility and exports these alone). */
#if defined(__GNUC__)
#define KD_API __attribute__((visibility("default")))
#else
#define KD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- command codes (byte 0 of the 8-byte command) ------------------------ */
/** @name Command codes
 * Byte 0 of the 8-byte command that the routines build in str_tx; byte 1 is
 * the command's argument and byte 2 the check byte (byte 0 + byte 1, mod 256),
 * except in CMD_RATE. Bytes a command does not set keep the previous
 * command's values.
 * @{ */
#define CMD_SIGNON          0x00 /**< sign-on; answered by the sign-on reply */
#define CMD_RESET           0x01 /**< firmware reset */
#define CMD_DIGOUT          0x02 /**< set the digital outputs */
#define CMD_CHANNEL         0x04 /**< select the input channel */
#define CMD_CONNECT_CHECK   0x06 /**< connect check, followed by CMD_GET_CONVERSION */
#define CMD_DAC             0x0A /**< set the DAC */
#define CMD_GET_CONVERSION  0x81 /**< one conversion; answered by the conversion reply */
#define CMD_OFFSET_CAL      0x82 /**< offset calibration */
#define CMD_FULLSCALE_CAL   0x83 /**< full-scale calibration */
#define CMD_RATE            0x84 /**< sample rate (bytes 1..3 the rate codes, byte 4 0x22); answered by the rate echo */
#define CMD_SYSCAL          0x85 /**< system calibration */
#define CMD_END_SCAN        0x8A /**< end a scan; answered by the end-scan echo */
/** @} */

/* ---- records shared with the host by layout ----------------------------- */

/**
 * @brief Configuration and progress of a continuous scan (exported as scanStruct).
 *
 * Shared with the host by layout: the fields in this order, each at its
 * natural alignment. The host sets the configuration before doScan starts; the
 * scan reads it once at its start, so changes during a scan have no effect.
 * @par Thread rule
 * While a scan runs, the scan thread writes the progress fields and the host's
 * threads read them: use KD_ScanSamplesWaiting, KD_ScanTakeSamples and
 * KD_ScanField (or atomic loads of your own) rather than plain accesses.
 */
typedef struct ScanControlBlock {
    /** 1 once the host's ring overflowed: uiScansInBuff passed uiMaxScans (library sets, never clears) */
    unsigned char fLocalBufferWrap;
    /** cleared by a failed start and by the USB-error end; never set otherwise */
    int32_t iScanStatus;
    /** 1 once the start command went out; 0 after a failed start or USB error */
    int32_t iScanStarted;
    /** 1 once the scan has stopped, for any cause (library sets, never clears) */
    unsigned char fScanEnded;
    /** host's sample array: raw 24-bit codes (0x800000 is 0 V), uiMaxScans elements */
    int32_t *paSamples;
    /** host's tag array for codes 0x8D..0x8F (channel in 0..15); may be null otherwise */
    unsigned char *paChanTags;
    /** 32-byte packets per read, 1 to 255 (a packet holds 10 samples, 7.5 tagged) */
    int32_t iPacketsPerRead;
    /** next element the scan writes; host sets the first, below uiMaxScans; wraps there */
    uint32_t uiWriteIndex;
    /** unused: the library never reads or writes it */
    unsigned char aSpare[8];
    /** elements in the sample (and tag) array: the size of the host's ring, at least 1 */
    uint32_t uiMaxScans;
    /** scan code, low byte sent; exactly 0x8D, 0x8E, 0x8F give tagged 4-byte samples */
    int32_t iScanCommand;
    /** samples per scan group, low byte sent (0 to 10, or 0 to 8 tagged) */
    int32_t iScanChannels;
    /** written and not yet taken: 0 at the start, library raises, host lowers */
    uint32_t uiScansInBuff;
} ScanControlBlock;

/** The number of scan reads in flight: the slots of ReadRequestRing. */
#define KD_RING_SLOTS 10

/**
 * @brief The ring of ten asynchronous scan reads (exported as scan_read_callback_struct).
 *
 * Each array is indexed by slot; the reads are submitted and handled in slot
 * order, each re-armed as soon as it has been decoded. The scan alone writes it.
 * @par Thread rule
 * Written on the scan thread only (scanReadCallback runs there too); hosts may
 * read it, and must not write it.
 */
typedef struct ReadRequestRing {
    /** 1 once the slot's read completed (its request's user data points here) */
    int32_t aiCompleted[KD_RING_SLOTS];
    /** each slot's read buffer, iPacketsPerRead x 32 bytes */
    unsigned char *apBuffers[KD_RING_SLOTS];
    /** each slot's request */
    struct libusb_transfer *apTransfers[KD_RING_SLOTS];
    /** the scan thread's processor time (CLOCK_THREAD_CPUTIME_ID) in microseconds at submission, low 32 bits
        (differenced modulo 2^32) */
    int32_t aiClockStamps[KD_RING_SLOTS];
    /** 1 from submission until re-armed */
    unsigned char afInFlight[KD_RING_SLOTS];
} ReadRequestRing;

/* ---- library state -------------------------------------------------------- */
/** @name Library state
 * Every variable is zero when the library is loaded, except iLenIn (8) and
 * iLenOut (32). The host may write any of them between calls; the library
 * reads the settings when it uses them.
 * @par Thread rule
 * One exchange at a time: these belong to the call in progress. During a scan
 * the scan thread writes iRetCode and iLenIn and reads fAllowPrintf and bDBG.
 * @{ */
/** the command buffer of every exchange but the scan's; bytes a command does not set keep their values */
KD_API extern unsigned char str_tx[8];
/** the library's one 32-byte reply buffer, holding the last reply (null until the first read) */
KD_API extern unsigned char *dataOut;
/** bytes written by the last command write (8 at load) */
KD_API extern int32_t iLenIn;
/** bytes read by the last reply read into dataOut (32 at load) */
KD_API extern int32_t iLenOut;
/** status of the last libusb call: 0 or a LIBUSB_ERROR_ code (libusb_error_name names it) */
KD_API extern int32_t iRetCode;
/** error out-parameter of the EX_ entry points: the failing status; not cleared on success */
KD_API extern int32_t iErr;
/** diagnostics on standard output when non-zero (AllowPrintf sets it) */
KD_API extern unsigned char fAllowPrintf;
/** host's debug switch (gate F+B, and the debug argument some EX_ pass); cleared by several entry points */
KD_API extern unsigned char bDBG;
/** signed on: the EX_ operations refuse while 0 (set by EX_SignOn, EX_ConnectOneDevice, EX_ConnectAllDevices) */
KD_API extern unsigned char fSignedOn;
/** the one open device, null when none (set by initUsbLib, cleared by closeDev, clearDevHandle) */
KD_API extern libusb_device_handle *hDevice_global;
/** list of the latest enumeration (initUsbLib, checkConnectKadmor); null after one was released */
KD_API extern libusb_device **devs;
/** count of checkConnectKadmor's enumeration, or a negative libusb error */
KD_API extern int64_t cnt;
/** 1 once initUsbLib was about to open a device; never cleared */
KD_API extern unsigned char fDone;
/** rate returned by the last rate computation (calcRateCodes) */
KD_API extern double dblActualRate;
/** achievable rate of the last sendRate, stored before it sends, accepted or not */
KD_API extern double dblDevActualRate;
/** device number the calibrations pass on to sendChan (host sets it) */
KD_API extern uint16_t usDeviceID;
/** channel the calibrations select again afterwards (host sets it) */
KD_API extern unsigned char bSingleChanScanChan;
/** @} */

/* scan record, ring and steering (set by the host) */
/** @name Scan record, ring and steering
 * Set by the host before doScan starts (see "The host's side of a scan" below).
 * The scan clears none of the steering flags: clear them yourself.
 * @par Thread rule
 * Write them before starting the scan thread. While it runs, the only write is
 * the stop request, with KD_ScanRequestStop.
 * @{ */
/** the scan's configuration and progress */
KD_API extern ScanControlBlock scanStruct;
/** the scan's ring of reads */
KD_API extern ReadRequestRing scan_read_callback_struct;
/** non-zero: no time limit, whatever fTimedScan says */
KD_API extern unsigned char fContinuousScan;
/** exactly 1 (and not continuous): stop at the time limit of the first unit flag set */
KD_API extern unsigned char fTimedScan;
/** limit in seconds (uiScanSeconds) */
KD_API extern unsigned char fScanSeconds;
/** limit in minutes (uiScanMinutes), if not seconds */
KD_API extern unsigned char fScanMinutes;
/** limit in hours (uiScanHours), if neither */
KD_API extern unsigned char fScanHours;
/** stop request: the scan stops after the scan group in progress (host or library sets it, never cleared) */
KD_API extern unsigned char fContScanDone;
/** time limit, whole seconds since the start command */
KD_API extern uint32_t uiScanSeconds;
/** time limit, whole minutes */
KD_API extern uint32_t uiScanMinutes;
/** time limit, whole hours */
KD_API extern uint32_t uiScanHours;
/** sample rate in Hz: sets the read-time limit, packets x 40 / rate s of processor time per read (0: none) */
KD_API extern double dblDataRate;
/** @} */

/* scan reports (set by the scan) */
/** @name Scan reports
 * Set by the scan to tell how it runs and how it ended. After joining the
 * scan thread, read the end from doScan's result and these flags:
 *
 * | End | doScan result | Flags |
 * |---|---|---|
 * | on request or time limit | not -1 | fScanThreadWait 0, fEndScanTokenSent 1; fGotCorrectEndScanCodes 1 if the device confirmed |
 * | host ring overflowed | not -1 | as above, and fLocalBufferWrap 1 |
 * | device overflowed | not -1 | as above, nothing else (the device's status bit) |
 * | read-time limit broken | not -1 | as above, and fPossibleScanPower_Err 1, fUSB_ERROR 1 |
 * | USB error, disconnection | -1 | fBadScanEnd 1, fUSB_ERROR 1, fPossibleScanUSB_Err 1, iScanStarted 0, fContScanDone 1; the end-phase flags unchanged |
 * | start failed, or settings refused | -1 | iScanStarted 0, fScanEnded 1, fBadScanEnd unchanged; iRetCode the start write's status (unchanged if refused) |
 *
 * After a USB error on a device still attached, the scan tells the device to
 * stop streaming (CMD_END_SCAN, what follows dropped, bounded as the echo
 * wait, twice if need be) before doScan returns; fEndScanTokenSent,
 * fGotCorrectEndScanCodes and aEndScanCodes keep their values and
 * fScanThreadWait stays 1. An end the device did not confirm is tried once
 * more the same way, its flags unchanged. A device that may still stream
 * after that makes every later exchange refuse ("ROUTINE refused: the device
 * may still be streaming (CAUSE); open it again or sign on" under F) until
 * a sign-on or KD_OpenDevice.
 *
 * fScanEnded rises first, when the scan decides to stop; fScanThreadWait
 * falls last, after the end-scan exchange. doScan clears fPossibleScanPower_Err
 * and fPossibleScanUSB_Err at its start and fGotCorrectEndScanCodes in its end
 * phase; the host clears the others before a scan.
 * @par Thread rule
 * Written by the scan thread only; read them from other threads with
 * KD_ScanFlag while the scan runs.
 * @{ */
/** 1 once the ten reads are in flight; 0 at the normal end (stays 1 after a USB error) */
KD_API extern unsigned char fScanThreadWait;
/** a read failed or broke the read-time limit (never cleared by the library) */
KD_API extern unsigned char fUSB_ERROR;
/** a read broke the read-time limit (cleared at each start) */
KD_API extern unsigned char fPossibleScanPower_Err;
/** the scan ended on a USB error (cleared at each start) */
KD_API extern unsigned char fPossibleScanUSB_Err;
/** the scan ended on a USB error (never cleared by the library) */
KD_API extern unsigned char fBadScanEnd;
/** the end phase is over (never cleared by the library) */
KD_API extern unsigned char fEndScanTokenSent;
/** the device echoed CMD_END_SCAN */
KD_API extern unsigned char fGotCorrectEndScanCodes;
/** echo bytes 28, 27, 26, 25, 24 (00 23 03 02 01), copied when the echo came */
KD_API extern unsigned char aEndScanCodes[5];
/** points at aEndScanCodes once the echo came */
KD_API extern unsigned char *paEndScanCodes;
/** ring slot (0 to 9) being waited for or decoded */
KD_API extern unsigned char bCurrentCall;
/** @} */

/* for the host's use only: the library never reads or writes these */
/** @name For the host's use only
 * Zero at load; the library never reads or writes them. Their names and sizes
 * are part of the exported interface, so hosts can keep their own state in them.
 * @par Thread rule
 * The host's own: the library never touches them, so only the host's use of
 * them decides.
 * @{ */
/** host's flag: libusb initialised */
KD_API extern unsigned char bUsbLibInitSuccess;
/** host's flag: device opened */
KD_API extern unsigned char bInitLibSuccess;
/** host's flag: show data */
KD_API extern unsigned char fDoDispData;
/** host's flag: hot-plug available */
KD_API extern unsigned char fUSB_hasHotPlut;
/** host's copy of the last digital inputs */
KD_API extern unsigned char bLastDigin;
/** host's flag: its scan loop is busy */
KD_API extern unsigned char fMainScanLoopBusy;
/** host's flag: log the scan */
KD_API extern unsigned char fDoScanLog;
/** host's flag: the scan type changed */
KD_API extern unsigned char fCurrentScanTypeChanged;
/** host's flag: its scan thread runs */
KD_API extern unsigned char fScanThreadActive;
/** host's flag: digital inputs read */
KD_API extern unsigned char fGotDigin;
/** host's interface reference */
KD_API extern int32_t interface_ref;
/** host's pending digital output value */
KD_API extern int32_t digOutTemp;
/** host's thread result */
KD_API extern int32_t tRet;
/** host's alternate interface number */
KD_API extern int32_t alt_interface;
/** host's interface number */
KD_API extern int32_t interface_number;
/** host's count of samples to scan */
KD_API extern uint32_t uiScansToDo;
/** host's pending DAC value in volts */
KD_API extern double analogOutTemp;
/** host's sample rate */
KD_API extern double dblRate;
/** host's last voltage */
KD_API extern double dblVolts;
/** host's scan thread id */
KD_API extern uint64_t threadID;
/** host's window or context value */
KD_API extern uint64_t win_body;
/** host's transfer value */
KD_API extern uint64_t transfer;
/** host's thread ids */
KD_API extern uint64_t tid[2];
/** @} */

/* ---- diagnostics ------------------------------------------------------------ */
/**
 * @brief Switches the diagnostic output on standard output on or off.
 * @param allow Stored in fAllowPrintf: any non-zero value enables the gated
 *        messages, 0 silences them (testVal and one sign-on line still print).
 * @par Thread rule
 * Any time; a running scan reads fAllowPrintf when it prints.
 */
KD_API void AllowPrintf(unsigned char allow);
/**
 * @brief Prints "\ngot newVal: %x\n" twice, always: first scanStruct.iScanCommand,
 * then @p value, so that a host sees that it and the library agree on the
 * record's layout and on passing a 16-bit value.
 * @param value Printed in hexadecimal on the second line.
 * @par Thread rule
 * One call at a time; it touches no device.
 */
KD_API void testVal(uint16_t value);

/* ---- discovery and connection --------------------------------------------- */
/**
 * @brief Opens a device of the family and keeps its handle in hDevice_global.
 *
 * Enumerates the bus (the list stays in devs) and opens the first device whose
 * idVendor is DEVICE_VENDOR_ID. While a device is open, it closes that one,
 * restarts libusb and opens the list entry right after the first device of the
 * family instead, if that entry is of the family: so only the first two
 * devices can be reached, one after the other. The device opened stays in
 * hDevice_global whether or not its number matches. Sets fDone. Messages F+D.
 *
 * The device's interface 0 is claimed as it is opened, before anything is
 * sent, so that no other program's transfers interleave with this one's. A
 * device that another program holds is not opened and nothing is sent to it:
 * the call returns 0 with LIBUSB_ERROR_BUSY in iRetCode and prints, under F,
 * "device N (serial S, bus BBB address AAA) is in use by another program
 * (PID P, NAME)" (without the part in brackets where the holder cannot be
 * found); KD_OpenFailure gives the same text.
 * @param deviceNumber The device number wanted, compared with the opened
 *        device's bcdDevice; read, never written. Null: refused.
 * @param debug The call's debug flag (gate F+D).
 * @return 1 when it opened a device of the family whose number is *deviceNumber;
 *         0 otherwise: no device of the family, libusb failed (status in
 *         iRetCode), the device is in use by another program
 *         (LIBUSB_ERROR_BUSY), or a device with another number was opened
 *         and left open.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char initUsbLib(const uint16_t *deviceNumber, unsigned char debug);
/**
 * @brief Tells whether a device of the family is on the bus, without opening it.
 *
 * Enumerates the bus (the list stays in devs, its count in cnt) and looks at
 * the first device of the family only; hDevice_global is not touched.
 * @param deviceNumber The number compared with that device's bcdDevice.
 * @param present Set to 1 when a device of the family is on the bus, else 0.
 * @param numberMatches Set to 1 when the first device of the family carries
 *        @p deviceNumber, else 0 (even if a later one carries it).
 * @return 1 when a device of the family is on the bus, else 0.
 * @par Thread rule
 * One call at a time (it replaces devs); it sends nothing to any device.
 */
KD_API unsigned char checkConnectKadmor(uint16_t deviceNumber, unsigned char *present,
                                 unsigned char *numberMatches);
/**
 * @brief Asks an open device whether it answers: CMD_CONNECT_CHECK, then
 * CMD_GET_CONVERSION and its reply (into dataOut), whose byte 26 is 0xFF when
 * the device refuses. No messages.
 * @param handle The open device. Null: refused.
 * @param status Written on failure only: 1 the device refused, 2 the check
 *        write or the reply read failed, 3 the conversion write failed.
 * @return 1 when the device answered and accepted, else 0 (the libusb status in iRetCode).
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char checkDevConnect(libusb_device_handle *handle, int32_t *status);
/**
 * @brief Connects without signing on: initUsbLib with debug 0, and fSignedOn
 * set from its result, so that the EX_ operations accept calls.
 * @param connected Set to 1 on success, 0 on failure.
 * @param deviceNumber In: the device number wanted; set to 0 on failure. Null: refused.
 * @param rate Not used; set to 0.0 on failure.
 * @return initUsbLib's result: 1 when the device with the number is open.
 *         A device opened with another number stays open.
 * @par Thread rule
 * One call at a time; refused while a scan runs, changing nothing.
 */
KD_API unsigned char EX_ConnectAllDevices(unsigned char *connected, uint16_t *deviceNumber,
                                   double *rate);
/**
 * @brief Releases the claim of hDevice_global, closes it and makes it null;
 * fSignedOn and devs stay.
 *
 * A scan still running is first asked to stop (fContScanDone) and waited for,
 * at most 60 s, so that no read is left on a closed device; a scan starting
 * meanwhile is either waited for or finds no device. In a child made by fork()
 * while a scan ran, there is no device to close: 1 at once, nothing sent.
 * @return 1; 0 only when a running scan did not end in time (the device then stays open).
 * @par Thread rule
 * One call at a time, from a thread other than the scan's.
 */
KD_API unsigned char closeDev(void);
/**
 * @brief Forgets hDevice_global without closing the device.
 * @param ignored Not used.
 * @return 1, always.
 * @par Thread rule
 * One call at a time, never while a scan runs: the scan uses the device until doScan returns.
 */
KD_API unsigned char clearDevHandle(uint16_t ignored);

/* ---- rate codes --------------------------------------------------------------- */
/**
 * @brief Computes the rate codes of CMD_RATE and the rate the device will run at.
 *
 * The device runs at 307200/(divider+1) conversions per second, divider 0 to
 * 8191: the divider is the one whose period is nearest the request's. Sends
 * nothing, prints nothing, refuses no request (rates below about 37.5 Hz wrap
 * in the 13-bit divider; zero, NaN and infinite requests give 307200).
 * @param bLow Receives divider bits 0 to 7.
 * @param bMid Receives 0x80 with divider bits 8 to 12.
 * @param bHigh Receives 0x00.
 * @param deviceNumber Ignored.
 * @param rate In: the requested rate in Hz. Out: the achievable rate, or the
 *        request itself when it lies within 1e-6 of it. Also left in dblActualRate.
 * @return 1, always.
 * @par Thread rule
 * One call at a time (it writes dblActualRate); it touches no device.
 */
KD_API unsigned char calcRateCodes(unsigned char *bLow, unsigned char *bMid, unsigned char *bHigh,
                            uint16_t deviceNumber, double *rate);
/**
 * @brief The achievable rate of a request (calcRateCodes, codes dropped); needs no device.
 * @param deviceNumber Ignored.
 * @param rate In: the requested rate in Hz; out: the achievable rate (1000 gives 1000.6514657980455).
 * @return 1, always.
 * @par Thread rule
 * One call at a time (it writes dblActualRate); it touches no device.
 */
KD_API unsigned char EX_GetCalculatedRate(uint16_t deviceNumber, double *rate);

/* ---- sign-on, rate change, resets ----------------------------------------- */
/**
 * @brief The sign-on sequence on an open device.
 *
 * Resets the USB port, sends CMD_SIGNON and reads its 32-byte reply (at most
 * twice), sends CMD_RATE with the codes of the requested rate and reads its
 * echo (up to three reads), then selects channel 0 with CMD_CHANNEL. It does
 * not set fSignedOn (the EX_ entry points do). Every message is F+D.
 * @param handle The open device. Null: refused.
 * @param deviceNumber Passed to calcRateCodes, which ignores it.
 * @param channel Ignored: sign-on always selects channel 0.
 * @param rate The requested rate in Hz, read only; the achievable one is left in dblActualRate.
 * @param debug The call's debug flag (gate F+D).
 * @param error Receives the failing status: the port reset's result, or the
 *        status of the failing write or sign-on read. Not written when the rate echo was wrong.
 * @return 1 when the whole sequence succeeded, else 0; nothing is retried or undone.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char sendSignon(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char channel,
                         const double *rate, unsigned char debug, int32_t *error);
/**
 * @brief Signs on to the open device: clears bDBG and iErr, runs sendSignon on
 * hDevice_global (debug 0, error iErr) and sets fSignedOn from its result.
 * @param deviceNumber Passed on.
 * @param channel Ignored: channel 0 is selected.
 * @param rate The requested rate in Hz.
 * @return 1 when signed on. 0 otherwise, fSignedOn then 0; also when no device is open.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char EX_SignOn(uint16_t deviceNumber, unsigned char channel, double rate);
/**
 * @brief Opens (or resets) a device and signs on to it.
 *
 * With a device open, resets its firmware (resetDevFirmware, "firmware reset
 * success" or "failed" under F+B) and signs on to it, whatever its number.
 * With none open, opens the device with @p deviceNumber (initUsbLib) and signs
 * on. Then as EX_SignOn.
 * @param deviceNumber The device number wanted when none is open.
 * @param channel Ignored: channel 0 is selected.
 * @param rate The requested rate in Hz.
 * @return 1 when signed on. 0 when the sign-on failed (fSignedOn 0), or when no
 *         device with the number could be opened (fSignedOn, bDBG and iErr unchanged).
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char EX_ConnectOneDevice(uint16_t deviceNumber, unsigned char channel, double rate);
/**
 * @brief Programs a sample rate on a signed-on device.
 *
 * Stores the achievable rate in dblDevActualRate, waits 2 s, sends CMD_RATE and
 * reads the echo (up to three reads); after the second wrong echo it resets the
 * firmware and sends the sign-on token (resetDevFirmware, sendSignonToken)
 * before the last read. Blocks 2 s at least, about 9 s more with the recovery.
 * @param handle The open device. Null: refused.
 * @param deviceNumber Passed to calcRateCodes and the recovery routines.
 * @param rate In: the requested rate in Hz; out, on success only: the achievable rate.
 * @param debug The call's debug flag (gate F+D for most messages).
 * @param error Receives the status when CMD_RATE cannot be written; not written on a wrong echo.
 * @return 1 when the device echoed the codes, else 0.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char sendRate(libusb_device_handle *handle, uint16_t deviceNumber, double *rate,
                       unsigned char debug, int32_t *error);
/**
 * @brief sendRate on the signed-on device (debug 0, error iErr); clears bDBG.
 * @param deviceNumber Passed on.
 * @param rate The requested rate in Hz, read only: the achievable rate is left in dblDevActualRate.
 * @return 1 when the device took the rate; 0 when it did not, or when not
 *         signed on or no device is open (then nothing is sent and bDBG stays).
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char EX_SendRate(uint16_t deviceNumber, const double *rate);
/**
 * @brief Sends CMD_RESET to hDevice_global and, when the write succeeded, waits 2 s.
 * @param deviceNumber Only printed in the two messages (gate F+B).
 * @return 1 when the reset command was written; 0 when its write failed (status
 *         in iRetCode, no wait) or no device is open.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char resetDevFirmware(uint16_t deviceNumber);
/**
 * @brief Sends CMD_RESET to the given device, with no wait. Messages under F.
 * @param handle The open device. Null: refused.
 * @param deviceNumber Ignored.
 * @param unused1 Ignored.
 * @param unused2 Ignored.
 * @param error Receives the write's status when it fails.
 * @return 1 when the reset command was written, else 0.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char resetSimple(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char unused1,
                          unsigned char unused2, int32_t *error);
/**
 * @brief Signs on again without rate or channel: on hDevice_global, resets the
 * USB port and sends CMD_SIGNON (up to four tries, each after a new port
 * reset), then reads the 32-byte sign-on reply (at most twice; any contents
 * will do). Blocks at least 5 s when it succeeds.
 * @param deviceNumber Ignored.
 * @return 1 when the device answered the sign-on command; 0 otherwise or with no
 *         device open. No error pointer: the last transfer's status is in iRetCode.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char sendSignonToken(uint16_t deviceNumber);

/* ---- single operations --------------------------------------------------------- */
/**
 * @brief Reads one conversion: CMD_GET_CONVERSION, then its 32-byte reply into
 * dataOut (cleared first, 5000 ms time-out), with 2 ms waits after each.
 *
 * Volts = (24-bit code of reply bytes 28..30 - 0x800000) x 5.9604645e-7, about
 * -5 V to +5 V. Under F+D the reply and the voltage are printed (after a
 * terminal clear sequence).
 * @param handle The open device. Null: refused.
 * @param deviceNumber Ignored.
 * @param volts Receives the voltage on success.
 * @param digitalInputs Receives the four digital inputs (reply byte 0, bits 0..3) on success.
 * @param debug The call's debug flag (gate F+D).
 * @param error Receives the failing write's or read's status.
 * @return 1 on success, else 0 (the outputs keep their values).
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char getConversion(libusb_device_handle *handle, uint16_t deviceNumber, double *volts,
                            unsigned char *digitalInputs, unsigned char debug, int32_t *error);
/**
 * @brief Reads the four digital inputs: the exchange of getConversion with a
 * 0.5 ms wait and no dump.
 * @param handle The open device. Null: refused.
 * @param deviceNumber Ignored.
 * @param digitalInputs Receives the inputs (0 to 15) on success.
 * @param debug The call's debug flag (gate F+D).
 * @param error Receives the failing write's or read's status.
 * @return 1 on success, else 0.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char getDigitalInput(libusb_device_handle *handle, uint16_t deviceNumber,
                              unsigned char *digitalInputs, unsigned char debug, int32_t *error);
/**
 * @brief getConversion on the signed-on device, with bDBG as the host left it and iErr.
 * @param deviceNumber Passed on, ignored.
 * @param volts Receives the voltage on success.
 * @return 1 on success; 0 on failure, when not signed on or no device is open.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char EX_GetOneConversion(uint16_t deviceNumber, double *volts);
/**
 * @brief getDigitalInput on the signed-on device (debug 0, error iErr); clears bDBG.
 * @param deviceNumber Passed on, ignored.
 * @param digitalInputs Receives the inputs (0 to 15) on success; left as it was on failure.
 * @return 1 on success; 0 on failure, or when not signed on (bDBG then untouched) or no device is open.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char EX_GetDigin(uint16_t deviceNumber, unsigned char *digitalInputs);
/**
 * @brief Selects the input channel (CMD_CHANNEL), then waits 200 ms.
 *
 * Any channel number is sent unchanged. bSingleChanScanChan is not updated.
 * The failure message is under F (the debug flag is ignored).
 * @param handle The open device. Null: refused.
 * @param deviceNumber Ignored.
 * @param channel The channel number.
 * @param debug Ignored.
 * @param error Receives the write's status when it fails (no wait then).
 * @return 1 when the command was written, else 0.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char sendChan(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char channel,
                       unsigned char debug, int32_t *error);
/**
 * @brief Sets the digital outputs (CMD_DIGOUT); returns right after the write.
 * @param handle The open device. Null: refused.
 * @param deviceNumber Ignored.
 * @param value The output value, sent unchanged.
 * @param debug The call's debug flag (gate F+D for the failure message).
 * @param error Receives the write's status when it fails.
 * @return 1 when the command was written, else 0.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char setDigout(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char value,
                        unsigned char debug, int32_t *error);
/**
 * @brief Sets the analog output (CMD_DAC) from volts; returns right after the write.
 *
 * The 14-bit code is volts x 3276.0 truncated, clamped to 0..16383 (the top,
 * about 5.0009 V): byte 1 carries code / 64, bytes 3 and 4
 * ((code mod 64) x 4 + lowBits) mod 256. A NaN request is refused (nothing sent).
 * The success message prints when @p debug is set, whatever fAllowPrintf holds.
 * @param handle The open device. Null: refused.
 * @param deviceNumber Ignored.
 * @param lowBits Added into bytes 3 and 4 (0 to 3 land in bits 0 and 1).
 * @param volts The requested output in volts, read only. Null: refused.
 * @param debug The call's debug flag (gate D for success, F+D for failure).
 * @param error Receives the write's status when it fails.
 * @return 1 when the command was written, else 0.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char setDAC(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char lowBits,
                     const double *volts, unsigned char debug, int32_t *error);
/**
 * @brief Selects a channel on the signed-on device, then reads the digital
 * inputs (sendChan, getDigitalInput; debug 0, error iErr). Clears bDBG first,
 * even when it then refuses.
 * @param deviceNumber Passed on, ignored.
 * @param channel The channel number.
 * @param digitalInputs Receives the inputs (0 to 15) on success.
 * @return 1 on success; 0 when either exchange failed (the channel may be
 *         changed all the same), when not signed on or no device is open.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char EX_SendChan(uint16_t deviceNumber, unsigned char channel, unsigned char *digitalInputs);
/**
 * @brief setDigout on the signed-on device (debug 0, error iErr); clears bDBG.
 * @param deviceNumber Passed on, ignored.
 * @param value The output value.
 * @return 1 when written; 0 on failure, or when not signed on (bDBG then untouched) or no device is open.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char EX_SendDigout(uint16_t deviceNumber, unsigned char value);
/**
 * @brief setDAC on the signed-on device, with bDBG as the host left it and iErr.
 * @param deviceNumber Passed on, ignored.
 * @param volts The requested output in volts.
 * @param lowBits Added into the low bits (see setDAC).
 * @return 1 when written; 0 on failure, when not signed on or no device is open.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char EX_SendDAC(uint16_t deviceNumber, double volts, unsigned char lowBits);
/**
 * @brief The same as EX_SendDAC, under a second name: neither waits after the write.
 * @param deviceNumber Passed on, ignored.
 * @param volts The requested output in volts.
 * @param lowBits Added into the low bits (see setDAC).
 * @return As EX_SendDAC.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char EX_SendDAC_noWait(uint16_t deviceNumber, double volts, unsigned char lowBits);

/* ---- calibration ---------------------------------------------------------------- */
/**
 * @brief System calibration: CMD_SYSCAL to @p handle, then the channel
 * bSingleChanScanChan selected again on hDevice_global (sendChan with
 * usDeviceID), then 3 ms. Does not test fSignedOn; takes about 203 ms.
 * @param handle The device the calibration command goes to. Null, or no device
 *        open in hDevice_global: refused.
 * @param deviceNumber Ignored.
 * @param debug The call's debug flag (gate F+D), also passed to sendChan.
 * @param error Receives the calibration write's status, or the re-selection's.
 * @return 1 when the calibration command was written, whatever the re-selection
 *         did (its failure shows in @p error and iRetCode); 0 when the write failed.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char doSyscal(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char debug,
                       int32_t *error);
/**
 * @brief Full-scale calibration: CMD_FULLSCALE_CAL, then the re-selection as
 * in doSyscal, then 2 ms (about 202 ms in all).
 * @param handle The device the calibration command goes to. Null, or no device
 *        open in hDevice_global: refused.
 * @param deviceNumber Ignored.
 * @param debug The call's debug flag (gate F+D), also passed to sendChan.
 * @param error Receives the calibration write's status, or the re-selection's.
 * @return 1 when the calibration command was written, else 0.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char doFullscaleCal(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char debug,
                             int32_t *error);
/**
 * @brief Offset calibration: CMD_OFFSET_CAL, 3 ms, the re-selection as in
 * doSyscal, then 1 ms (about 204 ms in all).
 * @param handle The device the calibration command goes to. Null, or no device
 *        open in hDevice_global: refused.
 * @param deviceNumber Ignored.
 * @param debug The call's debug flag (gate F+D), also passed to sendChan.
 * @param error Receives the calibration write's status, or the re-selection's.
 * @return 1 when the calibration command was written, else 0.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 */
KD_API unsigned char doOffsetCal(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char debug,
                          int32_t *error);

/* ---- continuous scan ---------------------------------------------------------- */
/**
 * @brief Runs a whole scan on the calling thread and returns when it is over.
 *
 * Sets uiScansInBuff to 0, refuses settings that cannot work ("doScan refused:
 * REASON" under F: no open device, a null paSamples or, for a tagged code,
 * paChanTags, uiMaxScans 0, uiWriteIndex not below it, iPacketsPerRead outside
 * 1 to 255 or too large for the rate's read time-out, iScanChannels outside 0
 * to 10, or 0 to 8 tagged), sends the start command, keeps ten reads in
 * flight, decodes each into the host's arrays at uiWriteIndex, tests the stop
 * conditions after every complete scan group, and ends with the drain,
 * CMD_END_SCAN and a wait for its echo: to the echo, to 3000 ms of silence, to
 * more than the device could have held, or 10 s at most. Every wait is
 * bounded: a read that libusb does not complete in time is cancelled, and one
 * that even the cancel does not bring back ends the scan on the USB-error road
 * with nothing more sent. The read that ends the scan on the USB-error road
 * (failed, timed out, cancelled, the device gone) is decoded first, as far as
 * the whole packets it delivered. The read-time limit counts the processor time of
 * the calling thread only. The settings are taken once, at the start. See
 * "Scan reports" for how each end shows.
 * @param ignored Not used (the shape of a thread start routine).
 * @return A pointer to -1, kept in static storage, after a failed start, refused
 *         settings or a USB error; otherwise null, which carries nothing.
 * @par Thread rule
 * Run it on a thread of your own, one scan at a time (a second doScan while one
 * runs returns the pointer to -1 at once and touches nothing), and make no
 * other call into the library until it returns.
 */
KD_API void *doScan(void *ignored);
/**
 * @brief Completion routine of the scan's reads: stores 1 into the 32-bit value
 * that the request's user data points to (its slot's aiCompleted element), and
 * nothing else. Hosts do not call it; libusb does.
 * @param transfer The completed request.
 * @par Thread rule
 * Runs on the scan thread, inside its own libusb event handling.
 */
KD_API void LIBUSB_CALL scanReadCallback(struct libusb_transfer *transfer);

/**
 * @name The host's side of a scan
 * Before: connect and sign on; set dblDataRate; fill scanStruct (paSamples,
 * paChanTags for tagged codes, uiMaxScans, iPacketsPerRead, iScanCommand,
 * iScanChannels, uiWriteIndex); clear fLocalBufferWrap, fScanEnded,
 * fContScanDone, fUSB_ERROR, fBadScanEnd, fEndScanTokenSent and fScanThreadWait;
 * choose fContinuousScan or fTimedScan with one unit flag. doScan sets
 * uiScansInBuff to 0 when it starts; set it to 0 yourself too if your consumer
 * may look before then, so that it never sees the count of an earlier scan. Then run doScan on a
 * thread of your own and make no other call into the library until it returns.
 *
 * While it runs, take samples with the helpers below: they read and write the
 * shared fields atomically, so samples counted by KD_ScanSamplesWaiting() are
 * complete in the arrays.
 *
 * @code{.c}
 *     uint32_t readPos = scanStruct.uiWriteIndex;            // before the start
 *     while (!KD_ScanFlag(&scanStruct.fScanEnded)) {
 *         uint32_t n = KD_ScanSamplesWaiting();
 *         for (uint32_t i = 0; i < n; ++i) {
 *             use(scanStruct.paSamples[readPos]);
 *             if (++readPos == scanStruct.uiMaxScans) readPos = 0;
 *         }
 *         KD_ScanTakeSamples(n);
 *         if (done) KD_ScanRequestStop();
 *         sleep_a_little();
 *     }
 *     // join the thread; then take what is still waiting the same way.
 * @endcode
 * @par Thread rule
 * These helpers are for the host's threads while the scan runs; they are
 * atomic, so any number of host threads may read, while one consumer takes.
 * @{
 */
/** @brief Samples written by the scan and not yet taken (uiScansInBuff, atomic
 * acquire load: the samples counted are complete in the arrays).
 * @return The count of samples waiting, from the host's read position on.
 * @since 1.0 */
static inline uint32_t KD_ScanSamplesWaiting(void)
{
    return __atomic_load_n(&scanStruct.uiScansInBuff, __ATOMIC_ACQUIRE);
}
/** @brief Hands samples back to the scan: lowers uiScansInBuff atomically, so
 * that no addition of the scan thread is lost.
 * @param taken The count of samples the host has taken, at most what
 *        KD_ScanSamplesWaiting returned.
 * @since 1.0 */
static inline void KD_ScanTakeSamples(uint32_t taken)
{
    __atomic_fetch_sub(&scanStruct.uiScansInBuff, taken, __ATOMIC_ACQ_REL);
}
/** @brief Asks the running scan to stop (fContScanDone = 1, atomic release
 * store): it stops after the scan group in progress and ends normally.
 * @since 1.0 */
static inline void KD_ScanRequestStop(void)
{
    __atomic_store_n(&fContScanDone, 1, __ATOMIC_RELEASE);
}
/** @brief Reads a flag that the scan thread writes (atomic acquire load).
 * @param flag The flag, for instance &fScanThreadWait or &scanStruct.fScanEnded.
 * @return Its value.
 * @since 1.0 */
static inline unsigned char KD_ScanFlag(const unsigned char *flag)
{
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}
/** @brief Reads a 32-bit field that the scan thread writes (atomic acquire load).
 * @param field The field, for instance &scanStruct.iScanStarted.
 * @return Its value.
 * @since 1.0 */
static inline int32_t KD_ScanField(const int32_t *field)
{
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}
/** @} */

/* ---- extensions: beyond the specified interface -------------------------------------- */
/* Additions of this library: the specified routines and variables above keep
 * their exact behaviour. The export check lists these apart. */

/** @name Extensions
 * Additions of this library, beyond the interface above (whose routines and
 * variables keep their exact behaviour): every device of the family listed and
 * opened by number or bus address, not only the first two; why an open
 * failed, and who holds a device in use.
 * @par Thread rule
 * One call at a time, like every routine; both are refused while a scan runs.
 * @{ */

/** @brief One device of the family on the bus, as KD_ListDevices reports it. */
typedef struct KD_DeviceInfo {
    /** device number (bcdDevice) */
    uint16_t usNumber;
    /** USB bus number */
    uint8_t bBus;
    /** address on that bus */
    uint8_t bAddress;
    /** "BUS-PORT[.PORT...]", e.g. "1-2.3"; "" if unknown */
    char szPortPath[32];
    /** serial number string, "" if the device has none or it cannot be read */
    char szSerial[64];
    /** product string, "" likewise */
    char szProduct[64];
} KD_DeviceInfo;
/**
 * @brief Lists the family's devices in bus order.
 *
 * Reads the strings through a short-lived handle of its own (the open
 * device's handle for the open device); opens nothing that stays open.
 * @param devices Receives at most @p maxDevices entries; may be null when @p maxDevices is 0.
 * @param maxDevices Room in @p devices; negative: refused (-1).
 * @return How many devices of the family are on the bus (which may exceed
 *         @p maxDevices), or -1 when libusb fails (its status in iRetCode), when
 *         refused, or while a scan runs.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 * @since 1.1
 */
KD_API int32_t KD_ListDevices(KD_DeviceInfo *devices, int32_t maxDevices);
/**
 * @brief Opens a device of the family by number or by bus address.
 *
 * Closes the device open before (closeDev) and leaves the new handle in
 * hDevice_global as initUsbLib does; fSignedOn is untouched and nothing is
 * signed on. It claims the device's interface 0 first, as initUsbLib does: a
 * device that another program holds is not opened, and nothing at all is
 * sent to it (no quieting, no reset). Before it hands the device over it
 * quiets it with a handshake: CMD_END_SCAN, every record read to its echo
 * (an idle device echoes at once; one left streaming by a host that died
 * mid-scan, or by an unconfirmed end, stops and sends its buffer first), and
 * one short read (10 ms) that must find nothing behind the echo. Where the
 * handshake does not settle it (no echo, or more behind it), the device is
 * read to silence (300 ms) and drained again. One that
 * streams on at its pace through the command (two reads it fills only in
 * part, with no echo, or more than the deepest buffer of the family holds) is
 * given up after the command's second try, within a few seconds. The settings
 * of a signed-on device stay. A transient enumeration failure is retried a
 * few times. A failure prints why under F+D (no such device, cannot open,
 * in use by another program, cannot be quieted); KD_OpenFailure gives it.
 * @param number When @p bus is 0: the device number (bcdDevice) wanted, wherever it sits on the list.
 * @param bus The USB bus of the device wanted, or 0 to choose by @p number.
 * @param address The device's address on @p bus (ignored when @p bus is 0).
 * @param debug The call's debug flag (gate F+D).
 * @return 1 when the device is open and quiet in hDevice_global; 0 when none
 *         matches (LIBUSB_ERROR_NOT_FOUND in iRetCode), another program holds
 *         it (LIBUSB_ERROR_BUSY), it cannot be opened or
 *         cannot be quieted (libusb's status of the failing step in iRetCode;
 *         LIBUSB_ERROR_TIMEOUT when it streamed on through the end-scan
 *         command, with "device N keeps streaming and ignores the end-scan
 *         command; unplug it or power it off"; the device is then not
 *         open), or while a scan runs.
 * @par Thread rule
 * One call at a time; refused while a scan runs.
 * @since 1.1
 */
KD_API unsigned char KD_OpenDevice(uint16_t number, uint8_t bus, uint8_t address, unsigned char debug);
/**
 * @brief Why the last open of the calling thread failed: KD_OpenDevice,
 * initUsbLib, EX_ConnectAllDevices or EX_ConnectOneDevice.
 *
 * For a device that another program holds: "device N (serial S, bus BBB
 * address AAA) is in use by another program (PID P, NAME)". For KD_OpenDevice
 * also its other reasons (no such device, cannot open, cannot be quieted).
 * @return A string of the thread's own, valid until its next open: "" after an
 *         open that succeeded, before any, or after a failure it has no text for.
 * @par Thread rule
 * Any thread; each thread sees its own opens.
 * @since 1.1
 */
KD_API const char *KD_OpenFailure(void);
/**
 * @brief Whether a device of the family is in use, and by which process,
 * without disturbing its holder.
 *
 * A device that this process has open (hDevice_global) is in use by this
 * process. Another holder is found among the processes' open files (the
 * device node open for reading and writing, as a holder's is). Where no
 * process shows it (a process of another user may not be visible), a claim
 * of its interface through a short-lived handle tells: another program's
 * claim refuses it (its holder goes on untouched), and the device is in use
 * with PID 0; a free interface is claimed for a moment and let go. Nothing
 * is sent to the device.
 * @param bus The device's USB bus (KD_DeviceInfo.bBus).
 * @param address Its address on that bus (KD_DeviceInfo.bAddress).
 * @param pid Receives the holder's process id, 0 when free or not found; may be null.
 * @param program Receives the holder's program name (its comm), "" if unknown; may be null.
 * @param programSize Room in @p program, 0 or more (16 holds every name).
 * @return 1 in use, 0 free, -1 no device of the family at that address, or libusb failed.
 * @par Thread rule
 * One call at a time, as KD_ListDevices.
 * @since 1.1
 */
KD_API int32_t KD_DeviceHolder(uint8_t bus, uint8_t address, int32_t *pid, char *program, int32_t programSize);
/** @} */

/**
 * @name Streams
 * Continuous acquisition as a service of the library: KD_StreamStart runs
 * doScan on a thread of the library's own, with a ring the library owns, and
 * the host reads whole scan groups as they come with KD_StreamRead, until
 * the stream ends on KD_StreamStop, its sample count, its time limit or a
 * failure. The end is one value, KD_ScanEnd, classified by the library from
 * the scan's flags; KD_StreamStatus gives it with the counts.
 *
 * @code{.c}
 *     KD_StreamConfig c = {0};
 *     c.iChannels = 4;                             // at the signed-on rate (dblRate 0)
 *     if (!KD_StreamStart(&c)) fail();             // the reason: KD_StreamStatus
 *     int32_t buf[4096];
 *     for (int32_t n; (n = KD_StreamRead(buf, NULL, 4096, 1000)) != KD_STREAM_ENDED;)
 *         if (n > 0) use(buf, n);                  // n / 4 whole groups
 *         else if (n == KD_STREAM_REFUSED) break;  // bad arguments
 *     struct KD_StreamStatus st;
 *     KD_StreamStatus(&st);                        // st.iEnd: how it ended
 * @endcode
 *
 * A stream is a scan: while it runs every exchange with the device is
 * refused, as during doScan, and closeDev stops it first. One stream at a
 * time, refused while another scan runs. KD_StreamStart fills scanStruct and
 * the scan's steering flags itself.
 *
 * A reader that falls behind does not get old samples overwritten by new
 * ones: once the library's ring is full, the scan ends with a local overflow
 * (KD_SCAN_END_LOCAL_OVERFLOW), and every sample read before that is one of
 * an unbroken run from the first.
 *
 * A child made by fork() starts with no stream of its own: the stream, running
 * or over, is the parent's. In the child KD_StreamStatus gives fRunning 0,
 * iEnd KD_SCAN_END_NONE, counts 0 and szReason "", KD_StreamRead refuses as
 * before any start, KD_StreamStop returns 1 at once, and a stream running at
 * the fork leaves the child no open device (see "fork()" above).
 * @par Thread rule
 * KD_StreamRead from one thread at a time; KD_StreamStop and
 * KD_StreamStatus from any thread, also while a read waits.
 * @{ */

/** @brief How a scan ended: the value of KD_StreamStatus.iEnd; KD_ScanEndName names it. */
typedef enum KD_ScanEnd {
    KD_SCAN_END_NONE = 0,            /**< not ended: running, or no stream has run ("none") */
    KD_SCAN_END_REQUESTED = 1,       /**< KD_StreamStop or closeDev asked it to stop ("requested") */
    KD_SCAN_END_SAMPLE_COUNT = 2,    /**< the configured sample count arrived ("sample_count") */
    KD_SCAN_END_TIME_LIMIT = 3,      /**< the configured time limit's samples arrived ("time_limit") */
    KD_SCAN_END_LOCAL_OVERFLOW = 4,  /**< the host did not read in time: the library's ring overflowed ("local_overflow") */
    KD_SCAN_END_DEVICE_OVERFLOW = 5, /**< the device's own buffer overflowed: the reads did not keep pace ("device_overflow") */
    KD_SCAN_END_READ_TIME_LIMIT = 6, /**< a read broke the read-time limit (fPossibleScanPower_Err) ("read_time_limit") */
    KD_SCAN_END_USB_ERROR = 7,       /**< a read failed or timed out: the USB-error end ("usb_error") */
    KD_SCAN_END_DEVICE_GONE = 8,     /**< the device was disconnected, during the scan or its end-scan exchange ("device_gone") */
    KD_SCAN_END_START_REFUSED = 9,   /**< refused settings, another scan, or a failed start command ("start_refused") */
    KD_SCAN_END_UNCONFIRMED = 10     /**< stopped as asked, but the device echoed neither CMD_END_SCAN (the library sends a
                                      *   second when the first goes unanswered): it may still be streaming ("unconfirmed_end") */
} KD_ScanEnd;

/** KD_StreamRead's result when the stream is over and every sample has been read. */
#define KD_STREAM_ENDED (-1)
/** KD_StreamRead's result for arguments it refuses, or when no stream was started. */
#define KD_STREAM_REFUSED (-2)

/** @brief The settings of a stream (KD_StreamStart). Zero it, then set what you need. */
typedef struct KD_StreamConfig {
    /** the rate in Hz, all channels together; 0: the rate the device runs at as this
     * library set it (the achievable rate of its sign-on or of the last EX_SendRate).
     * Any other rate must have the same achievable rate (EX_GetCalculatedRate: the
     * same 13-bit divider), and the stream runs at the device's; one that differs
     * is refused. When the library knows no rate for the device (opened without
     * its sign-on or rate change, as a device signed on by another program, or
     * reset since), the rate is taken as given and 0 is refused. Sets the
     * read-time limit, the time limit and the defaults below */
    double dblRate;
    /** samples to take, all channels together, rounded up to whole scan groups; 0: until stopped */
    uint64_t ulSamples;
    /** channels per scan group: 1 to 10, or 1 to 8 tagged */
    int32_t iChannels;
    /** 32-byte packets per read; 0: about 10 ms of data a read, within the bound below.
     * At most 255, and ten reads must hold less than 4 s of data (10 x packets x 10
     * samples, 7.5 tagged, / dblRate < 4), so that each fills within its time-out */
    int32_t iPacketsPerRead;
    /** samples the library's ring holds; 0: 4 s of data, at least 65536. At least one read */
    uint32_t uiRingSamples;
    /** time limit in seconds of device time: the stream ends after uiSeconds x the
     * rate samples, all channels together, rounded up to whole scan groups
     * (KD_SCAN_END_TIME_LIMIT); with ulSamples, whichever comes first (the sample
     * count when both end on the same group); 0: none. doScan's own wall-clock
     * limit (fTimedScan, uiScanSeconds) is not used */
    uint32_t uiSeconds;
    /** the scan code sent; 0: 0xF0, or 0x8D when fTagged. Any code that is not a
     * command code; 0x8D to 0x8F are the tagged ones */
    int32_t iScanCode;
    /** 1: tagged samples (4 bytes, with the channel's tag); must agree with iScanCode */
    uint8_t fTagged;
    /** 1: no read-time limit (dblDataRate 0 for the scan), for a host that runs far
     * slower than the device's pace allows, as under a debugger or valgrind */
    uint8_t fNoReadTimeLimit;
    /** zero */
    uint8_t aSpare[2];
} KD_StreamConfig;

/** @brief The state of the stream, as the function of the same name gives it
 * (like struct stat and stat(): write "struct KD_StreamStatus" for the record). */
struct KD_StreamStatus {
    /** samples handed to KD_StreamRead's callers so far */
    uint64_t ulSamplesDelivered;
    /** samples in the library's ring, not yet read (whole groups) */
    uint64_t ulSamplesWaiting;
    /** samples that came from the device into the ring: delivered plus waiting */
    uint64_t ulSamplesReceived;
    /** how the stream ended, a KD_ScanEnd; KD_SCAN_END_NONE while it runs */
    int32_t iEnd;
    /** packets per read in effect */
    int32_t iPacketsPerRead;
    /** samples the library's ring holds */
    uint32_t uiRingSamples;
    /** 1 from KD_StreamStart until the scan is over */
    uint8_t fRunning;
    /** 1 once the device echoed CMD_END_SCAN at the end (the first command, or the second when the first
     * went unanswered; fGotCorrectEndScanCodes tells of the first alone) */
    uint8_t fEndConfirmed;
    /** unused, zero */
    uint8_t aSpare[2];
    /** why the last KD_StreamStart was refused; "" otherwise */
    char szReason[128];
};

/**
 * @brief Starts a stream: checks the settings, fills scanStruct and the scan's
 * flags, and runs doScan on a thread of the library's own.
 *
 * Returns once the scan has started (ten reads in flight) or failed to.
 * Samples the previous stream left unread are dropped.
 * @param config The settings. Null: refused.
 * @return 1 when the stream runs; 0 when it was refused ("KD_StreamStart
 *         refused: REASON" under F, the reason also in KD_StreamStatus.szReason:
 *         a setting outside its range, a rate that is not the device's (or 0
 *         when the library knows none), no device open, a scan running, a
 *         device that may still be streaming, no memory) or its start failed
 *         (KD_StreamStatus.iEnd says how; iRetCode holds the start write's status).
 * @par Thread rule
 * One call at a time.
 * @since 1.1
 */
KD_API unsigned char KD_StreamStart(const KD_StreamConfig *config);
/**
 * @brief Takes whole scan groups from the stream, in order, each sample once.
 *
 * Waits until at least one whole group is there, @p timeoutMs passes, or the
 * stream is over and every sample has been read. A read that waited is a
 * wake-up of the caller for every read of the device: a host that wants few
 * lets samples gather when a read returned less than it had room for (a
 * sleep of a few milliseconds, well below the ring's time), as kdusb does.
 * @param samples Receives the raw 24-bit codes, group after group.
 * @param tags Receives each sample's channel (the device's tag when tagged,
 *        its place in the group otherwise); may be null.
 * @param maxSamples Room in @p samples (and @p tags), at least one group;
 *        only whole groups are copied.
 * @param timeoutMs The longest wait in milliseconds, 0 or more (0: no wait).
 * @return The samples copied, a multiple of the channel count; 0 when the time
 *         passed first; KD_STREAM_ENDED when the stream is over and empty;
 *         KD_STREAM_REFUSED for a null @p samples, a negative time-out, room
 *         for less than a group, or when no stream was started.
 * @par Thread rule
 * From one thread at a time.
 * @since 1.1
 */
KD_API int32_t KD_StreamRead(int32_t *samples, uint8_t *tags, uint32_t maxSamples, int32_t timeoutMs);
/**
 * @brief Asks the stream to stop and waits for its end (at most 60 s: the
 * scan's reads, the end-scan write and its echo). The samples still in the
 * ring stay there to be read.
 * @return 1 when no stream runs any more (or none did); 0 when it did not end in time.
 * @par Thread rule
 * Any thread, also while another waits in KD_StreamRead.
 * @since 1.1
 */
KD_API unsigned char KD_StreamStop(void);
/**
 * @brief The stream's counts, whether it runs, and how it ended.
 *
 * In a child made by fork() there is no stream (the parent's is the parent's):
 * fRunning 0, iEnd KD_SCAN_END_NONE, the counts 0, szReason "".
 * @param status Receives the state. Null: refused.
 * @return 1, or 0 when @p status is null.
 * @par Thread rule
 * Any thread, at any time.
 * @since 1.1
 */
KD_API unsigned char KD_StreamStatus(struct KD_StreamStatus *status);
/**
 * @brief The stable name of a KD_ScanEnd, for files and scripts: "none",
 * "requested", "sample_count", "time_limit", "local_overflow",
 * "device_overflow", "read_time_limit", "usb_error", "device_gone",
 * "start_refused", "unconfirmed_end"; "unknown" for any other value.
 * @param end A KD_ScanEnd value.
 * @return A string in static storage.
 * @par Thread rule
 * Any thread, at any time.
 * @since 1.1
 */
KD_API const char *KD_ScanEndName(int32_t end);

/** @brief The settings a stream runs with, as KD_StreamCheckConfig finds them
 * from a KD_StreamConfig: what KD_StreamStart would use, or the field it
 * refuses and why. */
typedef struct KD_StreamSettings {
    /** the rate in Hz the stream runs at */
    double dblRate;
    /** scan groups that ulSamples asks for, rounded up; 0: until stopped */
    uint64_t ulGroups;
    /** scan groups that uiSeconds allows; 0: no time limit */
    uint64_t ulTimeLimitGroups;
    /** channels per scan group */
    int32_t iChannels;
    /** packets per read: as given, or the derived count for 0 */
    int32_t iPacketsPerRead;
    /** the largest iPacketsPerRead the rate allows */
    int32_t iMostPacketsPerRead;
    /** the scan code sent */
    int32_t iScanCode;
    /** samples the library's ring holds: as given, or the default for 0 */
    uint32_t uiRingSamples;
    /** samples one read brings: the least uiRingSamples */
    uint32_t uiReadSamples;
    /** 1: tagged samples */
    uint8_t fTagged;
    /** 1: the read-time limit is armed (fNoReadTimeLimit 0) */
    uint8_t fReadTimeLimit;
    /** zero */
    uint8_t aSpare[6];
    /** "" when accepted; else the KD_StreamConfig field refused ("iPacketsPerRead"),
     * or "" when the refusal is of an argument (a null config, a bad deviceRate) */
    char szField[24];
    /** "" when accepted; else why, as KD_StreamStart says it: it starts with the
     * field and its value ("iPacketsPerRead 300 is outside 1 to 254 at ...") */
    char szReason[128];
} KD_StreamSettings;

/**
 * @brief Checks a stream's settings as KD_StreamStart checks them, and gives
 * the settings it would use, without a device: one rule for every host, so
 * that hosts ask instead of copying the read sizing and the ring's defaults.
 *
 * The ring is also refused when it would need more than half the machine's
 * memory, as KD_StreamStart refuses it.
 * @param config The settings. Null: refused.
 * @param deviceRate The rate the device runs at as the library set it (its
 *        sign-on or last rate change; KD_DeviceRate), or 0 when not known:
 *        dblRate is then taken as given, as KD_StreamStart takes it.
 * @param settings Receives the settings, or the refused field and the reason;
 *        may be null.
 * @return 1 when KD_StreamStart would take @p config on such a device; 0 when
 *         it would refuse it (the reason also in KD_LastError).
 * @par Thread rule
 * Any thread, at any time.
 * @since 1.1
 */
KD_API unsigned char KD_StreamCheckConfig(const KD_StreamConfig *config, double deviceRate,
                                          KD_StreamSettings *settings);
/** @} */

/** @name Extensions: units
 * @{ */
/**
 * @brief The volts of a raw 24-bit code, as getConversion computes them: (code
 * - 0x800000) x 5.9604645e-7 V (10 V over 2^24 codes, 0 V at 0x800000), for
 * the codes of a scan or a stream.
 * @param code A raw code, 0 to 0xFFFFFF.
 * @return The volts, -5 V to just under +5 V.
 * @par Thread rule
 * Any thread, at any time.
 * @since 1.1
 */
KD_API double KD_Volts(int32_t code);
/** @} */

/** @name Extensions: the library's voice
 * Additions of this library: the diagnostics through the host's own channel,
 * and why the last extension call failed.
 * @{ */

/**
 * @brief Where the library's diagnostic lines go instead of standard output.
 * @param line One line, without its newline, as the library would print it
 *        (terminal control sequences are not passed on).
 * @param user The pointer given to KD_SetLogCallback.
 */
typedef void (*KD_LogCallback)(const char *line, void *user);
/**
 * @brief Hands every diagnostic line of the library to @p callback instead of
 * printing it (as libusb_set_log_cb does). The gates stay as they are: a line
 * comes only where the library would print it (fAllowPrintf, the debug
 * flags). Lines come whole, on the thread that says them (a stream's lines on
 * the library's stream thread). Null: standard output again, the default.
 * @param callback The host's function, or null.
 * @param user Passed to every call of @p callback.
 * @par Thread rule
 * Any thread; set it before the calls whose lines it should take.
 * @since 1.1
 */
KD_API void KD_SetLogCallback(KD_LogCallback callback, void *user);
/**
 * @brief Why the calling thread's last failed or refused extension call
 * (a KD_ routine) failed: its reason as the library says it ("KD_StreamStart
 * refused: no device is open", "device 1 (serial KD1, bus 001 address 002) is
 * in use by another program (PID 4242, kdusb)"). Like errno, a call that
 * succeeds leaves it as it was.
 * @return A string of the thread's own, valid until its next extension call;
 *         "" before any failure.
 * @par Thread rule
 * Any thread; each thread sees its own calls.
 * @since 1.1
 */
KD_API const char *KD_LastError(void);
/** @} */

/**
 * @name Stream triggers
 * A stream that delivers captures rather than its whole run: the library
 * watches every scan group as it arrives and, when the trigger's condition
 * holds, delivers the groups from a set number before that group to a set
 * number after it, then re-arms for the next capture. The device has no
 * trigger of its own; the watch runs on the stream's thread, so that C,
 * Python and kdusb share it. A capture is whole scan groups of the device's
 * stream, in order, none dropped or repeated inside it; the groups between
 * captures are not delivered. Captures never overlap: the pre-trigger groups
 * of the next come after the last group of the one before, and the
 * condition is taken only once they are there (before that the watch only
 * follows the signal).
 *
 * @code{.c}
 *     KD_StreamConfig c = {0};
 *     c.iChannels = 2; c.uiSeconds = 60;           // give up after a minute of device time
 *     KD_StreamTrigger t = {0};
 *     t.iKind = KD_TRIGGER_RISING; t.iChannel = 0; t.dblLevel = 1.0; t.dblHysteresis = 0.05;
 *     t.ulPreSamples = 200; t.ulPostSamples = 1800; t.uiCaptures = 3;
 *     if (!KD_StreamStartTriggered(&c, &t)) fail();
 *     KD_StreamCapture cap;
 *     for (int32_t n; (n = KD_StreamReadCapture(buf, NULL, 4096, 1000, &cap)) != KD_STREAM_ENDED;)
 *         if (n > 0) use(buf, n, cap.ulCapture, cap.ulOffset, cap.ulTriggerSample);
 * @endcode
 * @{ */

/** @brief The condition of a stream trigger (KD_StreamTrigger.iKind). */
typedef enum KD_TriggerKind {
    KD_TRIGGER_ABOVE = 1,    /**< the channel's volts above dblLevel (armed again once below dblLevel - dblHysteresis) */
    KD_TRIGGER_BELOW = 2,    /**< the channel's volts below dblLevel (armed again once above dblLevel + dblHysteresis) */
    KD_TRIGGER_RISING = 3,   /**< a rise through dblLevel from below dblLevel - dblHysteresis */
    KD_TRIGGER_FALLING = 4,  /**< a fall through dblLevel from above dblLevel + dblHysteresis */
    KD_TRIGGER_CROSSING = 5, /**< a rise or a fall, as the two above */
    KD_TRIGGER_DIGITAL = 6   /**< a change of the digital inputs (bMask of them) from their state read before the
                              *   start: the library reads them until one changes, then starts the scan */
} KD_TriggerKind;

/** @brief A stream's trigger (KD_StreamStartTriggered). Zero it, then set what you need. */
typedef struct KD_StreamTrigger {
    /** a KD_TriggerKind */
    int32_t iKind;
    /** the channel watched: its place in the scan group, 0 to iChannels - 1 */
    int32_t iChannel;
    /** the level in volts (the codes' volts: (code - 0x800000) x 10 / 0x1000000) */
    double dblLevel;
    /** the hysteresis in volts, 0 or more: how far the signal must go back across the level before the
     * condition counts again, so that noise on the level does not trigger at every sample */
    double dblHysteresis;
    /** samples before the trigger's scan group, all channels together, rounded up to whole groups; they
     * must fit in the stream's ring with one group to spare. 0 for KD_TRIGGER_DIGITAL */
    uint64_t ulPreSamples;
    /** samples from the trigger's scan group on (it included), all channels together, rounded up to whole
     * groups; 0: one group */
    uint64_t ulPostSamples;
    /** captures to take, then the stream ends (KD_SCAN_END_SAMPLE_COUNT); 0: re-armed until stopped
     * or until the stream's own sample count or time limit. 1 for KD_TRIGGER_DIGITAL */
    uint32_t uiCaptures;
    /** KD_TRIGGER_DIGITAL: the inputs watched (bits 0 to 3); 0: all four */
    uint8_t bMask;
    /** zero */
    uint8_t aSpare[3];
} KD_StreamTrigger;

/** @brief Where the samples of a KD_StreamReadCapture lie: which capture, and where in it. */
typedef struct KD_StreamCapture {
    /** the capture's number, from 0 */
    uint64_t ulCapture;
    /** the index in the device's stream (all channels, from 0 at the scan's start) of the capture's first sample */
    uint64_t ulFirstSample;
    /** the index in the device's stream of the sample that triggered it: the watched channel's sample of
     * the trigger's group */
    uint64_t ulTriggerSample;
    /** the capture's samples before the trigger's group */
    uint64_t ulPreSamples;
    /** the capture's samples in all (pre and post); a capture cut short by the stream's end has fewer */
    uint64_t ulSamples;
    /** the place in the capture of the read's first sample */
    uint64_t ulOffset;
} KD_StreamCapture;

/**
 * @brief KD_StreamStart with a trigger: the stream delivers captures.
 *
 * With a trigger, the config's ulSamples and uiSeconds count the device's
 * stream (every sample that came, captured or not): a trigger that never
 * comes ends the stream on them (KD_SCAN_END_SAMPLE_COUNT, _TIME_LIMIT), or
 * on KD_StreamStop, with no capture; a capture in progress at that end is
 * delivered as far as it came. KD_StreamStatus's ulSamplesReceived counts
 * the captures' samples. With KD_TRIGGER_DIGITAL the library reads the
 * digital inputs (one exchange each) from the call on, and starts the scan
 * when one of the watched inputs differs from the first reading; the
 * capture is the scan's first ulPostSamples samples, its trigger sample 0.
 * Until then the stream runs (fRunning 1) without a scan, and uiSeconds
 * counts seconds of waiting.
 * @param config The settings, as for KD_StreamStart. Null: refused.
 * @param trigger The trigger; null: KD_StreamStart. A kind, channel, level
 *        or hysteresis out of range, pre-trigger samples that do not fit the
 *        ring, or pre-trigger samples or captures other than 0 and 1 with
 *        KD_TRIGGER_DIGITAL are refused with the reason, as KD_StreamStart's.
 * @return As KD_StreamStart.
 * @par Thread rule
 * One call at a time.
 * @since 1.1
 */
KD_API unsigned char KD_StreamStartTriggered(const KD_StreamConfig *config, const KD_StreamTrigger *trigger);
/**
 * @brief KD_StreamRead that tells where its samples lie: a read gives
 * samples of one capture only, and @p capture says which and where in it.
 *
 * On a stream without a trigger the whole run is one capture (number 0,
 * trigger sample 0, no pre-trigger samples, ulSamples the samples received
 * so far). KD_StreamRead on a stream with a trigger likewise never mixes
 * two captures in one read.
 * @param samples As KD_StreamRead.
 * @param tags As KD_StreamRead; may be null.
 * @param maxSamples As KD_StreamRead.
 * @param timeoutMs As KD_StreamRead.
 * @param capture Receives where the samples lie, when the result is above 0; may be null.
 * @return As KD_StreamRead.
 * @par Thread rule
 * From one thread at a time, as KD_StreamRead.
 * @since 1.1
 */
KD_API int32_t KD_StreamReadCapture(int32_t *samples, uint8_t *tags, uint32_t maxSamples, int32_t timeoutMs,
                                    KD_StreamCapture *capture);
/** @} */

/** @name Extensions: device handles
 * Additions of this library: many devices from one program. A KD_Device is
 * one open device with state of its own: its USB handle, reply buffer, status,
 * signed-on flag and rate, and its own stream and ring. The specified
 * interface's exported variables are the state of the device that interface
 * drives, and no handle touches them. A device is held by one opener at a
 * time: opening through a handle a device that hDevice_global (or another
 * handle, or another program) holds is refused as in use, and so is the other
 * way round.
 *
 * Every call but KD_DeviceOpen takes the handle first; a null handle, or one
 * already closed, is refused (0, or KD_STREAM_REFUSED for reads) with nothing
 * touched. A call that fails or is refused leaves its reason in
 * KD_DeviceFailure and the libusb status, if any, in KD_DeviceStatus, whether
 * or not the library's diagnostics are printed.
 * @par Thread rule
 * Calls on different handles may run at the same time on different threads.
 * Calls on one handle are served one at a time (a second waits for the
 * first), except KD_DeviceStreamRead, KD_DeviceStreamStop and
 * KD_DeviceStreamStatus, which may be made from another thread while a stream
 * runs. While a handle's stream runs, its other operations are refused with
 * the reason "a scan is running".
 * @{ */

/** @brief One open device of the family, with its own state (opaque). */
typedef struct KD_Device KD_Device;

/** @brief The on-board calibrations, for KD_DeviceCalibrate. */
typedef enum KD_Calibration {
    KD_CALIBRATION_OFFSET = 0,    /**< doOffsetCal */
    KD_CALIBRATION_FULLSCALE = 1, /**< doFullscaleCal */
    KD_CALIBRATION_SYSTEM = 2     /**< doSyscal */
} KD_Calibration;

/**
 * @brief Opens a device of the family on a handle of its own: by serial, by
 * bus and address, or by number, as KD_OpenDevice does.
 *
 * It claims the device first (nothing is sent to a device that another
 * opener holds) and quiets it as KD_OpenDevice does; nothing is signed on.
 * @param number When @p serial is null or "" and @p bus is 0: the device
 *        number (bcdDevice); the first device with it.
 * @param bus When @p serial is null or "": the USB bus, or 0 to choose by @p number.
 * @param address The device's address on @p bus.
 * @param serial The serial number string wanted, or null or "" to choose
 *        otherwise; refused when two devices on the bus carry it.
 * @param debug The handle's debug flag (gate F+D of its calls).
 * @param status Receives 0, or libusb's status of the failing step
 *        (LIBUSB_ERROR_NOT_FOUND when no device matches, LIBUSB_ERROR_BUSY when
 *        it is in use); may be null.
 * @return The handle, or null; KD_OpenFailure then gives why, as the calling
 *         thread's last open failure ("device 1 (serial KD1, bus 001 address
 *         002) is in use by this program", "no device of the family with serial
 *         X is on the bus", ...).
 * @since 1.1
 */
KD_API KD_Device *KD_DeviceOpen(uint16_t number, uint8_t bus, uint8_t address, const char *serial,
                                unsigned char debug, int32_t *status);
/**
 * @brief Closes a handle: stops its stream (bounded as KD_StreamStop is),
 * releases the device and frees the handle's state. Later calls with the
 * handle are refused. Null, or a handle closed before: nothing happens.
 * @param device The handle.
 * @since 1.1
 */
KD_API void KD_DeviceClose(KD_Device *device);
/**
 * @brief The device behind a handle, as KD_ListDevices describes it.
 * @param device The handle.
 * @param info Receives the description.
 * @return 1, or 0 when refused (a null @p info included).
 * @since 1.1
 */
KD_API unsigned char KD_DeviceDescribe(KD_Device *device, KD_DeviceInfo *info);
/**
 * @brief Why the handle's last call failed or was refused.
 *
 * The library's own line for it, as it would print it, without its newline
 * ("getDigitalInput refused: a scan is running", "KD_StreamStart refused: ..."),
 * or else the failed step with its libusb status ("reading a conversion
 * failed: LIBUSB_ERROR_IO (-1)").
 * @param device The handle.
 * @return A string owned by the handle, valid until its next call: "" after a
 *         call that succeeded; for a null, closed or unknown handle a static
 *         text that says so ("the device handle is closed").
 * @since 1.1
 */
KD_API const char *KD_DeviceFailure(const KD_Device *device);
/**
 * @brief The libusb status of the handle's last failed call.
 * @param device The handle.
 * @return The status; 0 after a call that succeeded, after one that failed
 *         without a USB status (a refusal), and for a bad handle.
 * @since 1.1
 */
KD_API int32_t KD_DeviceStatus(const KD_Device *device);
/**
 * @brief Signs the device on (EX_SignOn): port reset, sign-on, the rate and
 * channel 0. Resets the digital outputs, the DAC and the channel.
 * @param device The handle.
 * @param rate The rate asked for in Hz; KD_DeviceRate then gives the achievable one.
 * @return 1 when signed on, else 0.
 * @since 1.1
 */
KD_API unsigned char KD_DeviceSignOn(KD_Device *device, double rate);
/**
 * @brief Whether the device was signed on (by any program) since its power-on
 * or reset: the connect check. A device that accepts it is taken as signed on
 * by the handle, with its settings as they are and its rate unknown.
 * @param device The handle.
 * @return 1 when it accepts the check; 0 when it refuses (fresh) or fails.
 * @since 1.1
 */
KD_API unsigned char KD_DeviceCheckSignedOn(KD_Device *device);
/**
 * @brief The rate the device runs at, as this handle last set it.
 * @param device The handle.
 * @return The achievable rate in Hz of the last sign-on or KD_DeviceSetRate
 *         through the handle; 0 when not known.
 * @since 1.1
 */
KD_API double KD_DeviceRate(KD_Device *device);
/**
 * @brief Programs a sample rate (EX_SendRate, which waits for the rate to settle).
 * @param device The handle.
 * @param rate In: the rate asked for in Hz; out: the achievable rate now set.
 * @return 1 when the device echoed the rate, else 0.
 * @since 1.1
 */
KD_API unsigned char KD_DeviceSetRate(KD_Device *device, double *rate);
/**
 * @brief One conversion of the selected channel (EX_GetOneConversion).
 * @param device The handle.
 * @param volts Receives the conversion in volts; may be null.
 * @return 1, or 0 on a failure or refusal.
 * @since 1.1
 */
KD_API unsigned char KD_DeviceReadVolts(KD_Device *device, double *volts);
/**
 * @brief The four digital inputs (EX_GetDigin).
 * @param device The handle.
 * @param inputs Receives them, 0 to 15; may be null.
 * @return 1, or 0 on a failure or refusal.
 * @since 1.1
 */
KD_API unsigned char KD_DeviceReadDigitalInputs(KD_Device *device, uint8_t *inputs);
/**
 * @brief Sets the eight digital outputs (EX_SendDigout).
 * @param device The handle.
 * @param value The outputs, one bit each.
 * @return 1, or 0 on a failure or refusal.
 * @since 1.1
 */
KD_API unsigned char KD_DeviceSetDigitalOutputs(KD_Device *device, uint8_t value);
/**
 * @brief Sets the DAC (EX_SendDAC with lowBits 0).
 * @param device The handle.
 * @param volts The output in volts, 0 to 5.00092.
 * @return 1, or 0 on a failure or refusal.
 * @since 1.1
 */
KD_API unsigned char KD_DeviceSetDAC(KD_Device *device, double volts);
/**
 * @brief Selects the input channel (EX_SendChan).
 * @param device The handle.
 * @param channel The channel, 0 to 15.
 * @return 1, or 0 on a failure or refusal.
 * @since 1.1
 */
KD_API unsigned char KD_DeviceSelectChannel(KD_Device *device, uint8_t channel);
/**
 * @brief Runs one of the on-board calibrations, which then select channel 0 again.
 * @param device The handle.
 * @param calibration A KD_Calibration; any other value is refused.
 * @return 1 when the calibration and the channel's selection succeeded, else 0.
 * @since 1.1
 */
KD_API unsigned char KD_DeviceCalibrate(KD_Device *device, int32_t calibration);
/**
 * @brief KD_StreamStart on the handle's device, with a stream and ring of the
 * handle's own; its thread serves this device alone.
 * @param device The handle.
 * @param config The settings, as for KD_StreamStart (dblRate 0: the rate the
 *        handle signed on or set).
 * @return 1 when the stream runs; 0 when refused or failed, with the reason in
 *         KD_DeviceFailure (and KD_DeviceStreamStatus's szReason).
 * @since 1.1
 */
KD_API unsigned char KD_DeviceStreamStart(KD_Device *device, const KD_StreamConfig *config);
/**
 * @brief KD_StreamRead on the handle's stream.
 * @param device The handle.
 * @param samples Receives the raw codes.
 * @param tags Receives each sample's channel; may be null.
 * @param maxSamples Room in @p samples (and @p tags), at least one group.
 * @param timeoutMs The longest wait in milliseconds, 0 or more.
 * @return As KD_StreamRead; KD_STREAM_REFUSED also for a bad handle.
 * @since 1.1
 */
KD_API int32_t KD_DeviceStreamRead(KD_Device *device, int32_t *samples, uint8_t *tags, uint32_t maxSamples,
                                   int32_t timeoutMs);
/**
 * @brief KD_StreamStop on the handle's stream.
 * @param device The handle.
 * @return As KD_StreamStop; 0 for a bad handle.
 * @since 1.1
 */
KD_API unsigned char KD_DeviceStreamStop(KD_Device *device);
/**
 * @brief KD_StreamStatus on the handle's stream.
 * @param device The handle.
 * @param status Receives the state.
 * @return 1, or 0 for a null @p status or a bad handle.
 * @since 1.1
 */
KD_API unsigned char KD_DeviceStreamStatus(KD_Device *device, struct KD_StreamStatus *status);
/**
 * @brief KD_StreamStartTriggered on the handle's device.
 * @param device The handle.
 * @param config The settings, as for KD_StreamStartTriggered.
 * @param trigger The trigger, as for KD_StreamStartTriggered; null: no trigger.
 * @return As KD_DeviceStreamStart.
 * @since 1.1
 */
KD_API unsigned char KD_DeviceStreamStartTriggered(KD_Device *device, const KD_StreamConfig *config,
                                                   const KD_StreamTrigger *trigger);
/**
 * @brief KD_StreamReadCapture on the handle's stream.
 * @param device The handle.
 * @param samples As KD_StreamReadCapture.
 * @param tags As KD_StreamReadCapture.
 * @param maxSamples As KD_StreamReadCapture.
 * @param timeoutMs As KD_StreamReadCapture.
 * @param capture As KD_StreamReadCapture.
 * @return As KD_StreamReadCapture; KD_STREAM_REFUSED also for a bad handle.
 * @since 1.1
 */
KD_API int32_t KD_DeviceStreamReadCapture(KD_Device *device, int32_t *samples, uint8_t *tags, uint32_t maxSamples,
                                          int32_t timeoutMs, KD_StreamCapture *capture);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KD_USB2_H */
