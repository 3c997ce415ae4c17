// SPDX-License-Identifier: MIT
/* A separate host process for kdusb-sim, in C99: signs on at the top rate and
 * streams the counter signal with the read-time limit armed, as on hardware,
 * checking that every sample arrives once, in order, with its channel.
 *   stream_host [CHANNELS [SECONDS [TAGGED]]]      exit status 0 on success */
#include <KD_USB2.h>

#include <stdio.h>
#include <stdlib.h>

enum { ROOM = 8192 };

int main(int argc, char **argv)
{
    const int channels = argc > 1 ? atoi(argv[1]) : 4;
    const double seconds = argc > 2 ? atof(argv[2]) : 3;
    const int tagged = argc > 3 ? atoi(argv[3]) : 0;
    double rate = 307200;
    if (!KD_OpenDevice(1, 0, 0, 0) || !EX_SignOn(1, 0, rate)) {
        fprintf(stderr, "stream_host: cannot open and sign on: %s\n", libusb_error_name(iRetCode));
        return 2;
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
    while ((n = KD_StreamRead(samples, tags, ROOM, 1000)) != KD_STREAM_ENDED) {
        if (n < 0) return 2;
        reads += n > 0;
        partial += n % channels != 0;
        for (int32_t i = 0; i < n; ++i, ++next)
            wrong += samples[i] != (int32_t)(next & 0xFFFFFF) || tags[i] != next % (uint64_t)channels;
    }
    struct KD_StreamStatus st;
    KD_StreamStatus(&st);
    closeDev();
    const uint64_t whole = (config.ulSamples + (uint64_t)channels - 1) / (uint64_t)channels * (uint64_t)channels;
    printf("stream_host: %llu samples in %llu reads, %llu wrong, %llu partial groups, end %s, %s\n",
           (unsigned long long)next, (unsigned long long)reads, (unsigned long long)wrong,
           (unsigned long long)partial, KD_ScanEndName(st.iEnd), st.fEndConfirmed ? "confirmed" : "unconfirmed");
    return st.iEnd == KD_SCAN_END_SAMPLE_COUNT && st.fEndConfirmed && wrong == 0 && partial == 0 && next == whole ? 0
                                                                                                              : 1;
}
