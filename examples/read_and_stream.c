// SPDX-License-Identifier: MIT
/* Device 1: sign on, one conversion, then a stream of two channels for one second and their means. */
#include <KD_USB2.h>
#include <stdio.h>

static int fail(const char *why) { return fprintf(stderr, "read_and_stream: %s\n", why), 1; }

int main(void)
{
    double volts = 0, sum[2] = {0};
    if (!KD_OpenDevice(1, 0, 0, 0) || !EX_SignOn(1, 0, 1000.0) || !EX_GetOneConversion(1, &volts))
        return fail(libusb_error_name(iRetCode));
    printf("channel 0: %.6f V\n", volts);
    KD_StreamConfig config = {.iChannels = 2, .ulSamples = 1000}; /* dblRate 0: the signed-on rate */
    if (!KD_StreamStart(&config)) return fail(KD_LastError());
    int32_t samples[100], n, taken = 0;
    while ((n = KD_StreamRead(samples, NULL, 100, 1000)) >= 0) /* whole groups: channel 0, channel 1 */
        for (int32_t i = 0; i < n; ++i, ++taken) sum[i % 2] += KD_Volts(samples[i]);
    struct KD_StreamStatus status;
    KD_StreamStatus(&status);
    closeDev();
    printf("%d samples, end %s: means %.6f V and %.6f V\n", (int)taken, KD_ScanEndName(status.iEnd),
           sum[0] / (taken / 2), sum[1] / (taken / 2));
    return status.iEnd == KD_SCAN_END_SAMPLE_COUNT ? 0 : 1;
}
