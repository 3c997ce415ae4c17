// SPDX-License-Identifier: MIT
/* Two devices from one program, each on a handle of its own: a stimulus on
 * device 1 (its DAC stepped) and the response streamed from device 2, both
 * at once. Prints each device's count and its first and last codes.
 * Usage: two_devices [SAMPLES [RATE]] */
#include <KD_USB2.h>

#include <stdio.h>
#include <stdlib.h>

static KD_Device *open_or_say(uint16_t number)
{
    int32_t status = 0;
    KD_Device *device = KD_DeviceOpen(number, 0, 0, NULL, 0, &status);
    if (!device) fprintf(stderr, "two_devices: device %u: %s\n", number, KD_OpenFailure());
    return device;
}

int main(int argc, char **argv)
{
    const unsigned long long samples = argc > 1 ? strtoull(argv[1], NULL, 10) : 20000;
    const double rate = argc > 2 ? atof(argv[2]) : 10000;
    KD_Device *stimulus = open_or_say(1), *response = open_or_say(2);
    if (!stimulus || !response) return 1;
    if (!KD_DeviceSignOn(stimulus, 1000) || !KD_DeviceSignOn(response, rate)) {
        fprintf(stderr, "two_devices: sign-on failed: %s%s\n", KD_DeviceFailure(stimulus), KD_DeviceFailure(response));
        return 1;
    }
    KD_StreamConfig config = {0}; /* dblRate 0: the rate the device was signed on at */
    config.iChannels = 2;
    config.ulSamples = samples;
    if (!KD_DeviceStreamStart(response, &config)) {
        fprintf(stderr, "two_devices: %s\n", KD_DeviceFailure(response));
        return 1;
    }
    int32_t buffer[4096];
    unsigned long long taken = 0;
    int32_t first = -1, last = -1;
    for (int step = 0;; ++step) {
        /* The stimulus device serves its own calls while the other streams. */
        if (!KD_DeviceSetDAC(stimulus, (step % 50) * 0.1)) {
            fprintf(stderr, "two_devices: %s\n", KD_DeviceFailure(stimulus));
            break;
        }
        const int32_t n = KD_DeviceStreamRead(response, buffer, NULL, 4096, 1000);
        if (n == KD_STREAM_ENDED || n == KD_STREAM_REFUSED) break;
        if (n > 0 && first < 0) first = buffer[0];
        if (n > 0) last = buffer[n - 1];
        taken += n > 0 ? (unsigned long long)n : 0;
    }
    struct KD_StreamStatus status;
    KD_DeviceStreamStatus(response, &status);
    printf("device 2: %llu samples (first %d, last %d), end %s\n", taken, (int)first, (int)last,
           KD_ScanEndName(status.iEnd));
    KD_DeviceClose(response);
    KD_DeviceClose(stimulus);
    return status.iEnd == KD_SCAN_END_SAMPLE_COUNT ? 0 : 1;
}
