// SPDX-License-Identifier: MIT
/* Streams scan groups into a file as they arrive, with the library's stream:
 * one line per group, the raw codes of its channels separated by commas.
 * Usage: stream_to_file FILE [CHANNELS [SAMPLES [RATE]]]   (SAMPLES 0: until Ctrl-C) */
#include <KD_USB2.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static volatile sig_atomic_t interrupted;
static void onInterrupt(int signalNumber)
{
    (void)signalNumber;
    interrupted = 1;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: stream_to_file FILE [CHANNELS [SAMPLES [RATE]]]\n");
        return 2;
    }
    KD_StreamConfig config = {0};
    config.iChannels = argc > 2 ? atoi(argv[2]) : 2;
    config.ulSamples = argc > 3 ? strtoull(argv[3], NULL, 10) : 0;
    double rate = argc > 4 ? atof(argv[4]) : 10000;
    FILE *out = fopen(argv[1], "w");
    if (!out || !KD_OpenDevice(1, 0, 0, 0) || !EX_SignOn(1, 0, rate)) {
        fprintf(stderr, "stream_to_file: cannot open %s or device 1: %s\n", argv[1], libusb_error_name(iRetCode));
        return 1;
    }
    EX_GetCalculatedRate(1, &rate); /* the rate the device runs at */
    config.dblRate = rate;
    struct KD_StreamStatus status;
    if (!KD_StreamStart(&config)) {
        KD_StreamStatus(&status);
        fprintf(stderr, "stream_to_file: %s %s\n", KD_ScanEndName(status.iEnd), status.szReason);
        return 1;
    }
    signal(SIGINT, onInterrupt);
    static int32_t samples[4096];
    int32_t n;
    int stopping = 0;
    while ((n = KD_StreamRead(samples, NULL, 4096, 200)) >= 0) {  /* whole groups, until the stream is over */
        if (interrupted && !stopping) stopping = KD_StreamStop(); /* what came before the end is still read */
        for (int32_t i = 0; i < n; ++i) fprintf(out, "%d%c", samples[i], (i + 1) % config.iChannels ? ',' : '\n');
    }
    KD_StreamStatus(&status);
    closeDev();
    printf("stream: %llu samples of %d channels at %g Hz into %s, end %s\n",
           (unsigned long long)status.ulSamplesDelivered, config.iChannels, rate, argv[1], KD_ScanEndName(status.iEnd));
    const int asked = status.iEnd == KD_SCAN_END_SAMPLE_COUNT || status.iEnd == KD_SCAN_END_REQUESTED;
    return fclose(out) == 0 && asked ? 0 : 1;
}
