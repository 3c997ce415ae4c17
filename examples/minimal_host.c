// SPDX-License-Identifier: MIT
/* A minimal host of libKD_USB2: connect, sign on, one conversion, then a
 * one-second stream of two channels, taken in whole scan groups as they come.
 * Usage: minimal_host [DEVICE_NUMBER]   (default 1) */
#include <KD_USB2.h>

#include <stdio.h>
#include <stdlib.h>

enum { CHANNELS = 2, ROOM = 512 };

int main(int argc, char **argv)
{
    uint16_t number = (uint16_t)(argc > 1 ? atoi(argv[1]) : 1);
    double rate = 1000.0; /* conversions per second, all channels */

    /* KD_OpenDevice (an extension) reaches the device wherever it sits on the bus. */
    if (!KD_OpenDevice(number, 0, 0, 0)) {
        fprintf(stderr, "cannot open device number %u: %s\n", number, libusb_error_name(iRetCode));
        return 1;
    }
    if (!EX_SignOn(number, 0, rate)) {
        fprintf(stderr, "sign-on failed: %s\n", libusb_error_name(iErr));
        return 1;
    }
    double volts = 0;
    if (!EX_GetOneConversion(number, &volts)) {
        fprintf(stderr, "conversion failed: %s\n", libusb_error_name(iErr));
        return 1;
    }
    printf("device %u, channel 0: %.6f V\n", number, volts);

    /* The stream: the library runs the scan and hands over whole scan groups. */
    EX_GetCalculatedRate(number, &rate); /* the rate the device really runs at */
    KD_StreamConfig config = {0};
    config.dblRate = rate;
    config.iChannels = CHANNELS;
    config.ulSamples = (uint64_t)rate; /* one second */
    if (!KD_StreamStart(&config)) {
        struct KD_StreamStatus status;
        KD_StreamStatus(&status);
        fprintf(stderr, "the stream did not start: %s %s\n", KD_ScanEndName(status.iEnd), status.szReason);
        return 1;
    }
    int32_t samples[ROOM];
    uint32_t taken = 0;
    double sum[CHANNELS] = {0};
    for (int32_t n; (n = KD_StreamRead(samples, NULL, ROOM, 1000)) >= 0;)
        for (int32_t i = 0; i < n; ++i, ++taken) sum[i % CHANNELS] += (samples[i] - 0x800000) * 5.9604645e-7;
    struct KD_StreamStatus status;
    KD_StreamStatus(&status);
    closeDev();

    if (status.iEnd != KD_SCAN_END_SAMPLE_COUNT || !status.fEndConfirmed) {
        fprintf(stderr, "the stream ended early: %s\n", KD_ScanEndName(status.iEnd));
        return 1;
    }
    printf("scan: %u samples, mean %.4f V on channel 0 and %.4f V on channel 1\n", taken, sum[0] / (taken / CHANNELS),
           sum[1] / (taken / CHANNELS));
    return 0;
}
