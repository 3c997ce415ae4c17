// SPDX-License-Identifier: MIT
/* A C host that scans until it is killed, for the tests of a host that dies
 * mid-scan. It takes the device as it is (no sign-on, so the outputs and the
 * DAC stay; signed on when it accepts the connect check), programs the rate, scans, prints "scanning" once samples come
 * and goes on taking them; a scan that ends first (after 60 s of data at the
 * latest) is an error.  Usage: scanning_c_host RATE CHANNELS */
#define _POSIX_C_SOURCE 200809L
#include <KD_USB2.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { RING = 1 << 20 };
static int32_t samples[RING];

static void *runScan(void *unused)
{
    return doScan(unused);
}

int main(int argc, char **argv)
{
    double rate = argc > 1 ? atof(argv[1]) : 20000;
    const int channels = argc > 2 ? atoi(argv[2]) : 2;
    if (!KD_OpenDevice(1, 0, 0, 0)) {
        fprintf(stderr, "cannot open device 1: %s\n", libusb_error_name(iRetCode));
        return 1;
    }
    /* Signed on by whichever program, as kdusb takes it: it accepts the connect check. */
    int32_t status = 0;
    fSignedOn = checkDevConnect(hDevice_global, &status);
    if (!EX_SendRate(1, &rate)) {
        fprintf(stderr, "setting the rate failed: %s\n", libusb_error_name(iErr));
        return 1;
    }
    int packets = (int)(rate / 1000); /* about 10 ms of data per read */
    scanStruct.paSamples = samples;
    scanStruct.uiMaxScans = RING;
    scanStruct.uiWriteIndex = 0;
    scanStruct.uiScansInBuff = 0;
    scanStruct.iPacketsPerRead = packets < 1 ? 1 : packets > 255 ? 255 : packets;
    scanStruct.iScanCommand = 0xF0;
    scanStruct.iScanChannels = channels;
    scanStruct.fLocalBufferWrap = scanStruct.fScanEnded = 0;
    fContScanDone = fUSB_ERROR = fBadScanEnd = fEndScanTokenSent = fScanThreadWait = 0;
    fContinuousScan = 1;
    dblDataRate = rate;

    pthread_t thread;
    if (pthread_create(&thread, NULL, runScan, NULL) != 0) return 1;
    double taken = 0;
    int said = 0;
    while (!KD_ScanFlag(&scanStruct.fScanEnded)) {
        const uint32_t n = KD_ScanSamplesWaiting();
        KD_ScanTakeSamples(n);
        taken += n;
        if (!said && taken >= 1000) {
            puts("scanning");
            fflush(stdout);
            said = 1;
        }
        if (taken > 60 * rate) KD_ScanRequestStop();
        const struct timespec pause = {0, 5000000L};
        nanosleep(&pause, NULL);
    }
    pthread_join(thread, NULL);
    fprintf(stderr, "the scan ended before the host was killed\n");
    return 1;
}
