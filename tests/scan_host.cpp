// A separate host process for kdusb-sim: signs on at the top rate, scans the
// counter signal with the read-time guard armed (dblDataRate = the rate) and
// checks that every sample arrived in order. Exit status 0 on success.
#include <KD_USB2.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

// The scan fills the ring on its own thread while this one polls about every 10 ms, checks the
// waiting samples against a running count and hands their space back. Exit status 2 means the
// sign-on failed, 1 that a check on the finished scan did.
int main(int argc, char **argv)
{
    const int channels = argc > 1 ? std::atoi(argv[1]) : 4;
    const unsigned seconds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 3;
    const double rate = 307200.0;

    uint16_t number = 1;
    if (!initUsbLib(&number, 0) || !EX_SignOn(number, 0, rate)) {
        std::fprintf(stderr, "scan_host: sign-on failed (iErr %d)\n", iErr);
        return 2;
    }
    // 1048576 samples last about 3.4 s at this rate, so a late poll does not overflow the ring.
    std::vector<int32_t> ring(1u << 20);
    scanStruct.paSamples = ring.data();
    scanStruct.paChanTags = nullptr;
    scanStruct.uiMaxScans = static_cast<uint32_t>(ring.size());
    scanStruct.uiWriteIndex = 0;
    scanStruct.iPacketsPerRead = 255;
    scanStruct.iScanCommand = 0xF0;
    scanStruct.iScanChannels = channels;
    dblDataRate = rate;
    fContinuousScan = 0;
    fTimedScan = 1;
    fScanSeconds = 1;
    uiScanSeconds = seconds;

    pthread_t thread;
    void *result = nullptr;
    pthread_create(&thread, nullptr, doScan, nullptr);
    uint32_t readPos = 0;
    uint64_t taken = 0, wrong = 0;
    auto take = [&] {
        const uint32_t n = KD_ScanSamplesWaiting();
        for (uint32_t i = 0; i < n; ++i, ++taken) {
            // The expected count wraps at 24 bits: sample 16777216, about 55 s in, must read 0
            // again.
            if (ring[readPos] != static_cast<int32_t>(taken & 0xFFFFFF)) ++wrong;
            if (++readPos == scanStruct.uiMaxScans) readPos = 0;
        }
        // Space is handed back only once its samples have been compared.
        KD_ScanTakeSamples(n);
    };
    while (!KD_ScanFlag(&scanStruct.fScanEnded)) {
        take();
        usleep(10000);
    }
    pthread_join(thread, &result);
    // Takes what arrived after the last poll; with the thread joined, nothing more is written.
    take();

    std::printf("scan_host: %llu samples, %llu out of order, result %s, read-time guard %s, echo %s\n",
                static_cast<unsigned long long>(taken), static_cast<unsigned long long>(wrong),
                result ? "-1" : "normal", fPossibleScanPower_Err ? "BROKEN" : "kept",
                fGotCorrectEndScanCodes ? "received" : "missing");
    // One second's worth may be missing: a 3 s run needs at least 614400 samples.
    const bool ok = result == nullptr && wrong == 0 && !fPossibleScanPower_Err && !fUSB_ERROR &&
                    fGotCorrectEndScanCodes && taken >= static_cast<uint64_t>(rate) * (seconds - 1);
    return ok ? 0 : 1;
}
