// SPDX-License-Identifier: MIT
/* A separate host process for kdusb-sim, in C99: signs on at the top rate and
 * streams the counter signal with the read-time limit armed, as on hardware,
 * checking that every sample arrives once, in order, with its channel.
 *   stream_host [CHANNELS [SECONDS [TAGGED [RATE]]]]   exit status 0 on success
 * RATE: the rate signed on at, in Hz (default the top rate).
 * SECONDS 0: until SIGINT or SIGTERM, which stop the stream (its end is then
 * "requested"); "streaming" is printed once samples come. A device that
 * another program holds: the library's reason, and exit status 3. */
#define _POSIX_C_SOURCE 200809L
#include <KD_USB2.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t stopAsked = 0;

static void askStop(int signal)
{
    (void)signal;
    stopAsked = 1;
}

enum { ROOM = 8192 };

int main(int argc, char **argv)
{
    const int channels = argc > 1 ? atoi(argv[1]) : 4;
    const double seconds = argc > 2 ? atof(argv[2]) : 3;
    const int tagged = argc > 3 ? atoi(argv[3]) : 0;
    double rate = argc > 4 ? atof(argv[4]) : 307200;
    if (!KD_OpenDevice(1, 0, 0, 0)) {
        fprintf(stderr, "stream_host: cannot open: %s: %s\n", libusb_error_name(iRetCode), KD_OpenFailure());
        return iRetCode == LIBUSB_ERROR_BUSY ? 3 : 2;
    }
    if (!EX_SignOn(1, 0, rate)) {
        fprintf(stderr, "stream_host: cannot sign on: %s\n", libusb_error_name(iRetCode));
        return 2;
    }
    const int untilStopped = seconds == 0;
    if (untilStopped) {
        struct sigaction stop;
        memset(&stop, 0, sizeof stop);
        stop.sa_handler = askStop;
        sigaction(SIGINT, &stop, NULL);
        sigaction(SIGTERM, &stop, NULL);
    }
    EX_GetCalculatedRate(1, &rate);

    KD_StreamConfig config = {0};
    config.dblRate = rate;
    config.iChannels = channels;
    config.fTagged = (uint8_t)tagged;
    config.ulSamples = (uint64_t)(seconds * rate);
    if (!KD_StreamStart(&config)) {
        struct KD_StreamStatus st;
        KD_StreamStatus(&st);
        fprintf(stderr, "stream_host: %s %s\n", KD_ScanEndName(st.iEnd), st.szReason);
        return 2;
    }
    static int32_t samples[ROOM];
    static uint8_t tags[ROOM];
    uint64_t next = 0, wrong = 0, reads = 0, partial = 0;
    int32_t n;
    int said = 0, stopped = 0;
    while ((n = KD_StreamRead(samples, tags, ROOM, 200)) != KD_STREAM_ENDED) {
        if (n < 0) return 2;
        if (untilStopped && !said && n > 0) {
            puts("streaming");
            fflush(stdout);
            said = 1;
        }
        if (stopAsked && !stopped) stopped = KD_StreamStop();
        reads += n > 0;
        partial += n % channels != 0;
        for (int32_t i = 0; i < n; ++i, ++next)
            wrong += samples[i] != (int32_t)(next & 0xFFFFFF) || tags[i] != next % (uint64_t)channels;
    }
    struct KD_StreamStatus st;
    KD_StreamStatus(&st);
    closeDev();
    const uint64_t whole = untilStopped ? next
                                        : (config.ulSamples + (uint64_t)channels - 1) / (uint64_t)channels *
                                              (uint64_t)channels;
    const int32_t endWanted = untilStopped ? KD_SCAN_END_REQUESTED : KD_SCAN_END_SAMPLE_COUNT;
    printf("stream_host: %llu samples in %llu reads, %llu wrong, %llu partial groups, end %s, %s\n",
           (unsigned long long)next, (unsigned long long)reads, (unsigned long long)wrong,
           (unsigned long long)partial, KD_ScanEndName(st.iEnd), st.fEndConfirmed ? "confirmed" : "unconfirmed");
    return st.iEnd == endWanted && st.fEndConfirmed && wrong == 0 && partial == 0 && next == whole ? 0
                                                                                                              : 1;
}
