// A host for the leak check under valgrind (run under kdusb-sim): connects,
// runs N short scans in a row, each through its whole ring and end phase,
// then closes. Exit status 0 when every scan ended normally with its echo.
//   leak_host SCANS
#include <KD_USB2.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    const int scans = argc > 1 ? std::atoi(argv[1]) : 100;
    uint16_t number = 1;
    if (!initUsbLib(&number, 0) || !EX_SignOn(number, 0, 307200.0)) return 2;
    std::vector<int32_t> ring(1u << 16);
    int good = 0;
    for (int i = 0; i < scans; ++i) {
        scanStruct.paSamples = ring.data();
        scanStruct.uiMaxScans = static_cast<uint32_t>(ring.size());
        scanStruct.uiWriteIndex = 0;
        scanStruct.iPacketsPerRead = 1 + i % 16;
        scanStruct.iScanCommand = 0xF0;
        scanStruct.iScanChannels = 1 + i % 8;
        scanStruct.fLocalBufferWrap = scanStruct.fScanEnded = 0;
        fContScanDone = fUSB_ERROR = fBadScanEnd = fEndScanTokenSent = fScanThreadWait = 0;
        fContinuousScan = 1;
        dblDataRate = 0;  // valgrind slows the host far below the device's rate
        pthread_t thread;
        void *result = reinterpret_cast<void *>(1);
        pthread_create(&thread, nullptr, doScan, nullptr);
        while (KD_ScanSamplesWaiting() < 1000 && !KD_ScanFlag(&scanStruct.fScanEnded)) usleep(1000);
        KD_ScanRequestStop();
        pthread_join(thread, &result);
        good += result == nullptr && fGotCorrectEndScanCodes;
    }
    closeDev();
    std::printf("leak_host: %d of %d scans ended normally\n", good, scans);
    return good == scans ? 0 : 1;
}
