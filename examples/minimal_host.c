// SPDX-License-Identifier: MIT
/* A minimal host of libKD_USB2: connect, sign on, one conversion, then a
 * one-second scan of two channels taken with the header's helpers.
 * Usage: minimal_host [DEVICE_NUMBER]   (default 1) */
#define _POSIX_C_SOURCE 200809L
#include <KD_USB2.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { CHANNELS = 2, RING = 65536 };
static const double kRate = 1000.0;  /* conversions per second, all channels */
static int32_t samples[RING];

static void *run_scan(void *unused)
{
    return doScan(unused);
}

static void pause_ms(long ms)
{
    struct timespec t = {0, ms * 1000000L};
    nanosleep(&t, NULL);
}

int main(int argc, char **argv)
{
    uint16_t number = (uint16_t)(argc > 1 ? atoi(argv[1]) : 1);

    /* KD_OpenDevice (an extension) reaches the device wherever it sits on the bus. */
    if (!KD_OpenDevice(number, 0, 0, 0)) {
        fprintf(stderr, "cannot open device number %u: %s\n", number, libusb_error_name(iRetCode));
        return 1;
    }
    if (!EX_SignOn(number, 0, kRate)) {
        fprintf(stderr, "sign-on failed: %s\n", libusb_error_name(iErr));
        return 1;
    }
    double volts = 0;
    if (!EX_GetOneConversion(number, &volts)) {
        fprintf(stderr, "conversion failed: %s\n", libusb_error_name(iErr));
        return 1;
    }
    printf("device %u, channel 0: %.6f V\n", number, volts);

    /* The scan: the host's ring, the settings, the flags the scan leaves alone. */
    scanStruct.paSamples = samples;
    scanStruct.paChanTags = NULL;
    scanStruct.uiMaxScans = RING;
    scanStruct.uiWriteIndex = 0;
    scanStruct.uiScansInBuff = 0;
    scanStruct.iPacketsPerRead = 1; /* about 10 ms of data at 1000 Hz */
    scanStruct.iScanCommand = 0xF0;
    scanStruct.iScanChannels = CHANNELS;
    scanStruct.fLocalBufferWrap = scanStruct.fScanEnded = 0;
    fContScanDone = fUSB_ERROR = fBadScanEnd = fEndScanTokenSent = fScanThreadWait = 0;
    fContinuousScan = 1;
    dblDataRate = kRate;

    pthread_t thread;
    if (pthread_create(&thread, NULL, run_scan, NULL) != 0) return 1;
    uint32_t readPos = 0, taken = 0;
    double sum[CHANNELS] = {0};
    void *result = NULL;
    for (int running = 1; running;) {
        running = !KD_ScanFlag(&scanStruct.fScanEnded);
        if (!running) pthread_join(thread, &result); /* then take what is left */
        uint32_t n = KD_ScanSamplesWaiting();
        for (uint32_t i = 0; i < n; ++i, ++taken) {
            sum[taken % CHANNELS] += (samples[readPos] - 0x800000) * 5.9604645e-7;
            if (++readPos == RING) readPos = 0;
        }
        KD_ScanTakeSamples(n);
        if (taken >= (uint32_t)kRate) KD_ScanRequestStop(); /* one second */
        pause_ms(5);
    }
    closeDev();

    if (result != NULL || !fGotCorrectEndScanCodes) {
        fprintf(stderr, "the scan ended on an error\n");
        return 1;
    }
    printf("scan: %u samples, mean %.4f V on channel 0 and %.4f V on channel 1\n", taken,
           sum[0] / (taken / CHANNELS), sum[1] / (taken / CHANNELS));
    return 0;
}
