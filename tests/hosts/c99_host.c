// SPDX-License-Identifier: MIT
/*
 * A minimal host in C99 (and, compiled again as C++, in C++): the header
 * builds without warnings in both, and the program links against the library
 * and sees its state at the load values. Exits non-zero on the first
 * mismatch.
 */
#include <KD_USB2.h>

#include <stdio.h>

/* Sizes that hosts rely on, checked at compile time (C99 has no static_assert). */
typedef char checkCntIs64Bit[sizeof(cnt) == 8 ? 1 : -1];
typedef char checkStrTxIs8Bytes[sizeof(str_tx) == 8 ? 1 : -1];
typedef char checkTidIs16Bytes[sizeof(tid) == 16 ? 1 : -1];

static int failures;

static void expect(int ok, const char *what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    unsigned char bLow = 0, bMid = 0, bHigh = 1;
    double rate = 1000.0;
    int i, zero = 1;

    expect(iLenIn == 8, "iLenIn is 8 at load");
    expect(iLenOut == 32, "iLenOut is 32 at load");
    expect(fAllowPrintf == 0 && fSignedOn == 0 && bDBG == 0, "flags are 0 at load");
    expect(hDevice_global == NULL && devs == NULL && dataOut == NULL, "pointers are null at load");
    for (i = 0; i < 8; ++i) zero = zero && str_tx[i] == 0;
    expect(zero, "str_tx is zero at load");
    expect(scanStruct.iScanCommand == 0 && scanStruct.uiScansInBuff == 0, "scanStruct is zero at load");
    expect(KD_ScanSamplesWaiting() == 0, "the header's scan helpers work");
    expect(CMD_RATE == 0x84 && CMD_SIGNON == 0x00 && DEVICE_VENDOR_ID > 0, "the command codes and vendor id");

    expect(calcRateCodes(&bLow, &bMid, &bHigh, 1, &rate) == 1, "calcRateCodes returns 1");
    expect(bLow == 0x32 && bMid == 0x81 && bHigh == 0x00, "codes of 1000/s");
    expect(rate == 1000.6514657980455 && dblActualRate == rate, "achievable rate of 1000/s");
    expect(closeDev() == 1 && hDevice_global == NULL, "closeDev with nothing open");
    return failures != 0;
}
