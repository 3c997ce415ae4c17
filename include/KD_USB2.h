/*
 * KD_USB2.h - host interface of libKD_USB2, the driver library for the KD USB
 * data-acquisition family (24-bit ADC, 14-bit DAC, digital I/O, calibration).
 *
 * The library keeps its state in the exported variables below; hosts read and
 * write them by name between calls and make one call at a time. Routines return
 * 1 for success and 0 for failure; a failing libusb status is left in iRetCode
 * and stored through the routine's error pointer (iErr for the EX_ entry points).
 * Diagnostics go to standard output while fAllowPrintf is non-zero.
 *
 * Usable from C99 and C++.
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

#if defined(__GNUC__)
#define KD_API __attribute__((visibility("default")))
#else
#define KD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- command codes (byte 0 of the 8-byte command) ------------------------ */
#define CMD_SIGNON          0x00 /* sign-on; answered by the sign-on reply */
#define CMD_RESET           0x01 /* firmware reset */
#define CMD_DIGOUT          0x02 /* set the digital outputs */
#define CMD_CHANNEL         0x04 /* select the input channel */
#define CMD_CONNECT_CHECK   0x06 /* connect check, followed by CMD_GET_CONVERSION */
#define CMD_DAC             0x0A /* set the DAC */
#define CMD_GET_CONVERSION  0x81 /* one conversion; answered by the conversion reply */
#define CMD_OFFSET_CAL      0x82 /* offset calibration */
#define CMD_FULLSCALE_CAL   0x83 /* full-scale calibration */
#define CMD_RATE            0x84 /* sample rate; answered by the rate echo */
#define CMD_SYSCAL          0x85 /* system calibration */
#define CMD_END_SCAN        0x8A /* end a scan; answered by the end-scan echo */

/* ---- records shared with the host by layout ----------------------------- */

/* Configuration and progress of a continuous scan (exported as scanStruct). */
typedef struct ScanControlBlock {
    unsigned char fLocalBufferWrap; /* 1 once the host's ring overflowed (library sets) */
    int32_t iScanStatus;            /* cleared by a failed start and by the USB-error end */
    int32_t iScanStarted;           /* 1 once the start command went out; 0 after a failed start or USB error */
    unsigned char fScanEnded;       /* 1 once the scan has stopped, for any cause */
    int32_t *paSamples;             /* host's sample array: raw 24-bit codes, uiMaxScans elements */
    unsigned char *paChanTags;      /* host's tag array for codes 0x8D..0x8F (channel in 0..15) */
    int32_t iPacketsPerRead;        /* 32-byte packets per read, 1 to 255 */
    uint32_t uiWriteIndex;          /* next element the scan writes; wraps at uiMaxScans */
    unsigned char aSpare[8];        /* unused */
    uint32_t uiMaxScans;            /* elements in the sample (and tag) array */
    int32_t iScanCommand;           /* scan code; 0x8D, 0x8E, 0x8F give tagged 4-byte samples */
    int32_t iScanChannels;          /* samples per scan group (max 10, or 8 tagged) */
    uint32_t uiScansInBuff;         /* written and not yet taken; library raises, host lowers */
} ScanControlBlock;

#define KD_RING_SLOTS 10

/* The ring of ten asynchronous scan reads (exported as scan_read_callback_struct). */
typedef struct ReadRequestRing {
    int32_t aiCompleted[KD_RING_SLOTS];                    /* 1 once the slot's read completed */
    unsigned char *apBuffers[KD_RING_SLOTS];               /* each slot's read buffer */
    struct libusb_transfer *apTransfers[KD_RING_SLOTS];    /* each slot's request */
    int32_t aiClockStamps[KD_RING_SLOTS];                  /* clock() at submission, low 32 bits */
    unsigned char afInFlight[KD_RING_SLOTS];               /* 1 from submission until re-armed */
} ReadRequestRing;

/* ---- library state -------------------------------------------------------- */
KD_API extern unsigned char str_tx[8];          /* the command buffer of every exchange but the scan's */
KD_API extern unsigned char *dataOut;           /* the library's one 32-byte reply buffer (set at first read) */
KD_API extern int32_t iLenIn;                   /* bytes written by the last command write (8 at load) */
KD_API extern int32_t iLenOut;                  /* bytes read by the last reply read into dataOut (32 at load) */
KD_API extern int32_t iRetCode;                 /* status of the last libusb call: 0 or a LIBUSB_ERROR_ code */
KD_API extern int32_t iErr;                     /* error out-parameter of the EX_ entry points */
KD_API extern unsigned char fAllowPrintf;       /* diagnostics on standard output when non-zero */
KD_API extern unsigned char bDBG;               /* host's debug switch; cleared by some entry points */
KD_API extern unsigned char fSignedOn;          /* the EX_ operations refuse while 0 */
KD_API extern libusb_device_handle *hDevice_global; /* the one open device */
KD_API extern libusb_device **devs;             /* list of the latest enumeration */
KD_API extern int64_t cnt;                      /* count of checkConnectKadmor's enumeration */
KD_API extern unsigned char fDone;              /* 1 once initUsbLib was about to open a device */
KD_API extern double dblActualRate;             /* rate returned by the last rate computation */
KD_API extern double dblDevActualRate;          /* rate sent by the last sendRate */
KD_API extern uint16_t usDeviceID;              /* device number the calibrations pass on */
KD_API extern unsigned char bSingleChanScanChan;/* channel the calibrations select again */

/* scan record, ring and steering (set by the host) */
KD_API extern ScanControlBlock scanStruct;      /* the scan's configuration and progress */
KD_API extern ReadRequestRing scan_read_callback_struct; /* the scan's ring of reads */
KD_API extern unsigned char fContinuousScan;    /* non-zero: no time limit */
KD_API extern unsigned char fTimedScan;         /* exactly 1 (and not continuous): stop at the time limit */
KD_API extern unsigned char fScanSeconds;       /* limit in seconds (uiScanSeconds) */
KD_API extern unsigned char fScanMinutes;       /* limit in minutes (uiScanMinutes), if not seconds */
KD_API extern unsigned char fScanHours;         /* limit in hours (uiScanHours), if neither */
KD_API extern unsigned char fContScanDone;      /* stop request (host or library sets it) */
KD_API extern uint32_t uiScanSeconds;           /* time limit, seconds */
KD_API extern uint32_t uiScanMinutes;           /* time limit, minutes */
KD_API extern uint32_t uiScanHours;             /* time limit, hours */
KD_API extern double dblDataRate;               /* sample rate in Hz: sets the read-time limit (0: none) */

/* scan reports (set by the scan) */
KD_API extern unsigned char fScanThreadWait;    /* 1 while the ten reads are in flight; 0 at the normal end */
KD_API extern unsigned char fUSB_ERROR;         /* a read failed or broke the read-time limit */
KD_API extern unsigned char fPossibleScanPower_Err; /* a read broke the read-time limit */
KD_API extern unsigned char fPossibleScanUSB_Err;   /* the scan ended on a USB error */
KD_API extern unsigned char fBadScanEnd;        /* the scan ended on a USB error */
KD_API extern unsigned char fEndScanTokenSent;  /* the end phase is over */
KD_API extern unsigned char fGotCorrectEndScanCodes; /* the device echoed CMD_END_SCAN */
KD_API extern unsigned char aEndScanCodes[5];   /* echo bytes 28, 27, 26, 25, 24 */
KD_API extern unsigned char *paEndScanCodes;    /* points at aEndScanCodes once the echo came */
KD_API extern unsigned char bCurrentCall;       /* ring slot being waited for or decoded */

/* for the host's use only: the library never reads or writes these */
KD_API extern unsigned char bUsbLibInitSuccess, bInitLibSuccess, fDoDispData, fUSB_hasHotPlut,
    bLastDigin, fMainScanLoopBusy, fDoScanLog, fCurrentScanTypeChanged, fScanThreadActive,
    fGotDigin;
KD_API extern int32_t interface_ref, digOutTemp, tRet, alt_interface, interface_number;
KD_API extern uint32_t uiScansToDo;
KD_API extern double analogOutTemp, dblRate, dblVolts;
KD_API extern uint64_t threadID, win_body, transfer;
KD_API extern uint64_t tid[2];

/* ---- diagnostics ------------------------------------------------------------ */
KD_API void AllowPrintf(unsigned char allow);         /* non-zero enables diagnostic output */
KD_API void testVal(uint16_t value);                  /* prints iScanCommand and value (always) */

/* ---- discovery and connection --------------------------------------------- */
KD_API unsigned char initUsbLib(const uint16_t *deviceNumber, unsigned char debug); /* open a family device; 1 if its number matches */
KD_API unsigned char checkConnectKadmor(uint16_t deviceNumber, unsigned char *present,
                                 unsigned char *numberMatches); /* is a family device on the bus? opens nothing */
KD_API unsigned char checkDevConnect(libusb_device_handle *handle, int32_t *status); /* does the device answer? status 1 refused, 2/3 failed */
KD_API unsigned char EX_ConnectAllDevices(unsigned char *connected, uint16_t *deviceNumber,
                                   double *rate); /* initUsbLib; sets fSignedOn from it */
KD_API unsigned char closeDev(void);                  /* close hDevice_global; always 1 */
KD_API unsigned char clearDevHandle(uint16_t ignored);/* forget hDevice_global without closing; always 1 */

/* ---- rate codes --------------------------------------------------------------- */
KD_API unsigned char calcRateCodes(unsigned char *bLow, unsigned char *bMid, unsigned char *bHigh,
                            uint16_t deviceNumber, double *rate); /* codes and achievable rate; always 1 */
KD_API unsigned char EX_GetCalculatedRate(uint16_t deviceNumber, double *rate); /* achievable rate of a request; always 1 */

/* ---- sign-on, rate change, resets ----------------------------------------- */
KD_API unsigned char sendSignon(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char channel,
                         const double *rate, unsigned char debug, int32_t *error); /* port reset, sign-on, rate, channel 0 */
KD_API unsigned char EX_SignOn(uint16_t deviceNumber, unsigned char channel, double rate); /* sign on to the open device */
KD_API unsigned char EX_ConnectOneDevice(uint16_t deviceNumber, unsigned char channel, double rate); /* open (or reset) and sign on */
KD_API unsigned char sendRate(libusb_device_handle *handle, uint16_t deviceNumber, double *rate,
                       unsigned char debug, int32_t *error); /* program a rate; achievable rate back on success */
KD_API unsigned char EX_SendRate(uint16_t deviceNumber, const double *rate); /* sendRate on the open device */
KD_API unsigned char resetDevFirmware(uint16_t deviceNumber); /* CMD_RESET to hDevice_global, then 2 s */
KD_API unsigned char resetSimple(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char unused1,
                          unsigned char unused2, int32_t *error); /* CMD_RESET, no wait */
KD_API unsigned char sendSignonToken(uint16_t deviceNumber); /* port reset and CMD_SIGNON with retries */

/* ---- single operations --------------------------------------------------------- */
KD_API unsigned char getConversion(libusb_device_handle *handle, uint16_t deviceNumber, double *volts,
                            unsigned char *digitalInputs, unsigned char debug, int32_t *error); /* one conversion in volts */
KD_API unsigned char getDigitalInput(libusb_device_handle *handle, uint16_t deviceNumber,
                              unsigned char *digitalInputs, unsigned char debug, int32_t *error); /* the four inputs */
KD_API unsigned char EX_GetOneConversion(uint16_t deviceNumber, double *volts); /* one conversion in volts */
KD_API unsigned char EX_GetDigin(uint16_t deviceNumber, unsigned char *digitalInputs); /* the four inputs */
KD_API unsigned char sendChan(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char channel,
                       unsigned char debug, int32_t *error); /* select a channel, then 200 ms */
KD_API unsigned char setDigout(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char value,
                        unsigned char debug, int32_t *error); /* set the digital outputs */
KD_API unsigned char setDAC(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char lowBits,
                     const double *volts, unsigned char debug, int32_t *error); /* set the DAC from volts */
KD_API unsigned char EX_SendChan(uint16_t deviceNumber, unsigned char channel, unsigned char *digitalInputs); /* channel, then inputs */
KD_API unsigned char EX_SendDigout(uint16_t deviceNumber, unsigned char value); /* set the digital outputs */
KD_API unsigned char EX_SendDAC(uint16_t deviceNumber, double volts, unsigned char lowBits); /* set the DAC */
KD_API unsigned char EX_SendDAC_noWait(uint16_t deviceNumber, double volts, unsigned char lowBits); /* the same as EX_SendDAC */

/* ---- calibration ---------------------------------------------------------------- */
KD_API unsigned char doSyscal(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char debug,
                       int32_t *error); /* system calibration, then re-select bSingleChanScanChan */
KD_API unsigned char doFullscaleCal(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char debug,
                             int32_t *error); /* full-scale calibration, then re-select */
KD_API unsigned char doOffsetCal(libusb_device_handle *handle, uint16_t deviceNumber, unsigned char debug,
                          int32_t *error); /* offset calibration, then re-select */

/* ---- continuous scan ---------------------------------------------------------- */
KD_API void *doScan(void *ignored);                   /* run a whole scan on the calling thread */
KD_API void LIBUSB_CALL scanReadCallback(struct libusb_transfer *transfer); /* completion of a scan read */

/*
 * The host's side of a scan
 * -------------------------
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
 *     uint32_t readPos = scanStruct.uiWriteIndex;            // before the start
 *     while (!KD_ScanFlag(&fScanEnded)) {
 *         uint32_t n = KD_ScanSamplesWaiting();
 *         for (uint32_t i = 0; i < n; ++i) {
 *             use(scanStruct.paSamples[readPos]);
 *             if (++readPos == scanStruct.uiMaxScans) readPos = 0;
 *         }
 *         KD_ScanTakeSamples(n);
 *         if (done) KD_ScanRequestStop();
 *         sleep_a_little();
 *     }
 *     join the thread; then take what is still waiting the same way.
 */
static inline uint32_t KD_ScanSamplesWaiting(void)
{
    return __atomic_load_n(&scanStruct.uiScansInBuff, __ATOMIC_ACQUIRE);
}
static inline void KD_ScanTakeSamples(uint32_t taken)
{
    __atomic_fetch_sub(&scanStruct.uiScansInBuff, taken, __ATOMIC_ACQ_REL);
}
static inline void KD_ScanRequestStop(void)
{
    __atomic_store_n(&fContScanDone, 1, __ATOMIC_RELEASE);
}
static inline unsigned char KD_ScanFlag(const unsigned char *flag)
{
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}
static inline int32_t KD_ScanField(const int32_t *field)
{
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

/* ---- extensions: beyond the specified interface -------------------------------------- */
/* Additions of this library: the specified routines and variables above keep
 * their exact behaviour. The export check lists these apart. */

/* One device of the family on the bus, as KD_ListDevices reports it. */
typedef struct KD_DeviceInfo {
    uint16_t usNumber;     /* device number (bcdDevice) */
    uint8_t bBus;          /* USB bus number */
    uint8_t bAddress;      /* address on that bus */
    char szPortPath[32];   /* "BUS-PORT[.PORT...]", e.g. "1-2.3"; "" if unknown */
    char szSerial[64];     /* serial number string, "" if the device has none or it cannot be read */
    char szProduct[64];    /* product string, "" likewise */
} KD_DeviceInfo;
/* The family's devices in bus order, at most maxDevices of them into devices (may be null when maxDevices is 0).
   Returns how many devices of the family are on the bus (which may exceed maxDevices), or -1 when libusb fails
   (its status in iRetCode). Reads the strings through a short-lived handle of its own (the open device's handle
   is used for the open device). Refused (-1) while a scan runs. */
KD_API int32_t KD_ListDevices(KD_DeviceInfo *devices, int32_t maxDevices);
/* Opens a device of the family: when bus is 0, the first whose device number is `number`, wherever it sits on the
   list; otherwise the one at bus:address (number is then ignored). Closes the device open before, and leaves the
   new handle in hDevice_global as initUsbLib does (fSignedOn untouched). Does not sign on. 1 on success; 0 with a
   line under fAllowPrintf and `debug` saying why (none such, cannot open: libusb's status in iRetCode). Refused
   (0) while a scan runs. */
KD_API unsigned char KD_OpenDevice(uint16_t number, uint8_t bus, uint8_t address, unsigned char debug);

#ifdef __cplusplus
}
#endif

#endif /* KD_USB2_H */
