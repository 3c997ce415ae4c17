// SPDX-License-Identifier: MIT
// The exported state: values at load, sizes, the diagnostic gates, testVal,
// and the variables that belong to the host alone.
#include <cstring>
#include <iterator>
#include <tuple>

#include "support/lib_bus_fixture.h"

namespace {

using kdtest::printedBy;

// One exported variable: address and size let the tests treat variables of any type as plain
// bytes.
struct Variable {
    const char *name;
    const void *address;
    std::size_t size;      // as declared in the header
    std::size_t expected;  // as the interface gives it
};

// Fills the members in the order they are declared. The size comes from the header's type, while
// the expected one is written out in the table, so a type changed in the header shows up as a
// mismatch.
#define KD_VAR(v, bytes)                                                                                               \
    Variable                                                                                                           \
    {                                                                                                                  \
#v, &(v), sizeof(v), bytes                                                                                     \
    }

// A pointer variable's size: 8 on 64-bit hosts, 4 on 32-bit ones (armhf).
constexpr size_t kPointerSize = sizeof(void *);

// Every exported variable but the host-only ones.
const Variable kState[] = {
    KD_VAR(str_tx, 8),
    KD_VAR(dataOut, kPointerSize),
    KD_VAR(iLenIn, 4),
    KD_VAR(iLenOut, 4),
    KD_VAR(iRetCode, 4),
    KD_VAR(iErr, 4),
    KD_VAR(fAllowPrintf, 1),
    KD_VAR(bDBG, 1),
    KD_VAR(fSignedOn, 1),
    KD_VAR(hDevice_global, kPointerSize),
    KD_VAR(devs, kPointerSize),
    KD_VAR(cnt, 8),
    KD_VAR(fDone, 1),
    KD_VAR(dblActualRate, 8),
    KD_VAR(dblDevActualRate, 8),
    KD_VAR(usDeviceID, 2),
    KD_VAR(bSingleChanScanChan, 1),
    KD_VAR(scanStruct, sizeof(ScanControlBlock)),
    KD_VAR(scan_read_callback_struct, sizeof(ReadRequestRing)),
    KD_VAR(fContinuousScan, 1),
    KD_VAR(fTimedScan, 1),
    KD_VAR(fScanSeconds, 1),
    KD_VAR(fScanMinutes, 1),
    KD_VAR(fScanHours, 1),
    KD_VAR(fContScanDone, 1),
    KD_VAR(uiScanSeconds, 4),
    KD_VAR(uiScanMinutes, 4),
    KD_VAR(uiScanHours, 4),
    KD_VAR(dblDataRate, 8),
    KD_VAR(fScanThreadWait, 1),
    KD_VAR(fUSB_ERROR, 1),
    KD_VAR(fPossibleScanPower_Err, 1),
    KD_VAR(fPossibleScanUSB_Err, 1),
    KD_VAR(fBadScanEnd, 1),
    KD_VAR(fEndScanTokenSent, 1),
    KD_VAR(fGotCorrectEndScanCodes, 1),
    KD_VAR(aEndScanCodes, 5),
    KD_VAR(paEndScanCodes, kPointerSize),
    KD_VAR(bCurrentCall, 1),
};

// Exported for the host's use only: the library never reads or writes them.
const Variable kHostOnly[] = {
    KD_VAR(bUsbLibInitSuccess, 1),
    KD_VAR(bInitLibSuccess, 1),
    KD_VAR(fDoDispData, 1),
    KD_VAR(fUSB_hasHotPlut, 1),
    KD_VAR(bLastDigin, 1),
    KD_VAR(fMainScanLoopBusy, 1),
    KD_VAR(fDoScanLog, 1),
    KD_VAR(fCurrentScanTypeChanged, 1),
    KD_VAR(fScanThreadActive, 1),
    KD_VAR(fGotDigin, 1),
    KD_VAR(interface_ref, 4),
    KD_VAR(digOutTemp, 4),
    KD_VAR(uiScansToDo, 4),
    KD_VAR(tRet, 4),
    KD_VAR(alt_interface, 4),
    KD_VAR(interface_number, 4),
    KD_VAR(analogOutTemp, 8),
    KD_VAR(dblRate, 8),
    KD_VAR(threadID, 8),
    KD_VAR(dblVolts, 8),
    KD_VAR(win_body, 8),
    KD_VAR(transfer, 8),
    KD_VAR(tid, 16),
};

#undef KD_VAR

// A copy of both tables, the library's state first; the addresses still point at the live
// variables.
std::vector<Variable> everyVariable()
{
    std::vector<Variable> all(std::begin(kState), std::end(kState));
    all.insert(all.end(), std::begin(kHostOnly), std::end(kHostOnly));
    return all;
}

// Looks at the raw bytes, which works for integers, pointers, doubles and structs alike. It is
// stricter than comparing with 0: a double of -0.0 equals zero but has its sign bit set and would
// fail.
bool allZero(const Variable &v)
{
    const auto *p = static_cast<const unsigned char *>(v.address);
    for (std::size_t i = 0; i < v.size; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Reads the globals as they are when the test starts, so it holds only if nothing in the same
// process has changed them before.
TEST(LoadValues, EverythingIsZeroButTheTwoByteCounts)
{
    EXPECT_EQ(iLenIn, 8);
    EXPECT_EQ(iLenOut, 32);
    for (const auto &v : everyVariable()) {
        // These two start at 8, the length of a command, and 32, the length of a reply, so they
        // are left out by address.
        if (v.address == &iLenIn || v.address == &iLenOut) continue;
        EXPECT_TRUE(allZero(v)) << v.name << " is not zero at load";
    }
    EXPECT_EQ(hDevice_global, nullptr);
    EXPECT_EQ(dataOut, nullptr);  // the reply buffer is handed out at the first read
}

TEST(LoadValues, VariablesHaveTheirInterfaceSizes)
{
    for (const auto &v : everyVariable()) EXPECT_EQ(v.size, v.expected) << v.name;
}

TEST(AllowPrintf, StoresItsArgument)
{
    // 2 and 255 show that the value is stored as given rather than reduced to 1; the 0 comes last
    // and leaves printing off.
    for (unsigned char allow : {1, 2, 255, 0}) {
        AllowPrintf(allow);
        EXPECT_EQ(fAllowPrintf, allow);
    }
}

TEST(TestVal, PrintsTheScanCommandAndItsArgumentWhateverTheSwitches)
{
    // Printed first and in hex, 0x8D as 8d; the argument follows, 0x1234 as 1234.
    scanStruct.iScanCommand = 0x8D;
    for (unsigned char allow : {0, 1}) {
        AllowPrintf(allow);
        bDBG = allow;
        EXPECT_EQ(printedBy([] { testVal(0x1234); }), "\ngot newVal: 8d\n\ngot newVal: 1234\n");
    }
}

// One message of each gate, on one bus:
//   F    checkConnectKadmor's vendor line
//   F+D  initUsbLib's lines (its own debug flag)
//   F+B  resetDevFirmware's failure line (bDBG)
//   always  testVal
class Gates : public kdtest::LibBus,
              public ::testing::WithParamInterface<std::tuple<unsigned char, unsigned char, unsigned char>> {};

TEST_P(Gates, EachMessageFollowsItsGate)
{
    const unsigned char allow = std::get<0>(GetParam()), dbg = std::get<1>(GetParam()),
                        debugArg = std::get<2>(GetParam());
    // With the reset refused, resetDevFirmware returns 0 and prints the one line that bDBG gates
    // here.
    kdsim::Faults refuseReset;
    refuseReset.writeErrors = {kdtest::failWrites(CMD_RESET, kdsim::WriteError::stall)};
    makeBus({kdtest::family(1, refuseReset)});
    AllowPrintf(allow);
    bDBG = dbg;
    const uint16_t number = 1;
    unsigned char present = 0, match = 0;

    // The order matters: checkConnectKadmor leaves no device open, so initUsbLib still prints that
    // hDevice_global is NULL, and the reset needs the device that initUsbLib opens.
    const std::string out = printedBy([&] {
        EXPECT_EQ(checkConnectKadmor(number, &present, &match), 1);
        EXPECT_EQ(initUsbLib(&number, debugArg), 1);
        EXPECT_EQ(resetDevFirmware(number), 0);
        testVal(7);
    });

    // Built in the order of the calls. With allow and debugArg both on, the vendor line appears
    // twice, once from checkConnectKadmor and once from initUsbLib. The reset line has no newline
    // of its own; the one that starts testVal's text ends it.
    std::string expected;
    if (allow) expected += kdtest::vendorLine();
    if (allow && debugArg)
        expected += "\n**hDevice_global == NULL\n" + kdtest::vendorLine() + kdtest::descriptorDump(number) +
                    "successfully connected to: 1\n";
    if (allow && dbg) expected += "device firmware reset failed for device: 1";
    expected += "\ngot newVal: 0\n\ngot newVal: 7\n";
    EXPECT_EQ(out, expected);
}

// 3 x 2 x 2 = 12 cases. The 2 for AllowPrintf checks that a value other than 1 opens the gates as
// well.
INSTANTIATE_TEST_SUITE_P(AllowDbgDebug, Gates,
                         ::testing::Combine(::testing::Values<unsigned char>(0, 1, 2),
                                            ::testing::Values<unsigned char>(0, 1),
                                            ::testing::Values<unsigned char>(0, 1)),
                         [](const auto &info) {
                             // Gives names such as Allow2Dbg1Debug0: to_string takes the unsigned
                             // char as an int, so a digit comes out, not a character.
                             return "Allow" + std::to_string(std::get<0>(info.param)) + "Dbg" +
                                    std::to_string(std::get<1>(info.param)) + "Debug" +
                                    std::to_string(std::get<2>(info.param));
                         });

class HostOnly : public kdtest::LibBus {};

// A session through the entry points and device routines, with every print
// switch on, leaves the host's own variables as the host wrote them.
TEST_F(HostOnly, VariablesKeepWhatTheHostWrote)
{
    // Counts up from 0x11, so the variables get distinct nonzero fill bytes, and clearing one or
    // copying one over another would show.
    unsigned char pattern = 0x11;
    for (const auto &v : kHostOnly) std::memset(const_cast<void *>(v.address), pattern++, v.size);
    std::vector<unsigned char> before;
    for (const auto &v : kHostOnly) {
        const auto *p = static_cast<const unsigned char *>(v.address);
        before.insert(before.end(), p, p + v.size);
    }

    makeBus({kdtest::family(1), kdtest::family(2)});
    AllowPrintf(1);
    // The captured text is thrown away; the session runs with printing on so that the code behind
    // the messages is executed too.
    printedBy([] {
        bDBG = 1;
        unsigned char present = 0, match = 0, connected = 0, inputs = 0;
        uint16_t number = 1;
        double rate = 500, volts = 0;
        int32_t status = 0;
        EXPECT_EQ(checkConnectKadmor(1, &present, &match), 1);
        EXPECT_EQ(EX_ConnectAllDevices(&connected, &number, &rate), 1);
        EXPECT_EQ(checkDevConnect(hDevice_global, &status), 1);
        EXPECT_EQ(EX_SignOn(1, 0, 1000), 1);
        EXPECT_EQ(EX_GetCalculatedRate(1, &rate), 1);
        // Set again because EX_SignOn has cleared it.
        bDBG = 1;
        EXPECT_EQ(EX_SendRate(1, &rate), 1);
        EXPECT_EQ(EX_GetOneConversion(1, &volts), 1);
        EXPECT_EQ(EX_GetDigin(1, &inputs), 1);
        EXPECT_EQ(EX_SendDigout(1, 5), 1);
        EXPECT_EQ(EX_SendDAC(1, 1.0, 0), 1);
        EXPECT_EQ(resetSimple(hDevice_global, 1, 0, 0, &status), 1);
        EXPECT_EQ(initUsbLib(&number, 1), 0);  // moves on to device 2
        closeDev();
    });

    // Walks the saved bytes in the same order and with the same sizes as they were stored: ten
    // one-byte flags come first, so interface_ref starts at offset 10.
    std::size_t at = 0;
    for (const auto &v : kHostOnly) {
        EXPECT_EQ(std::memcmp(v.address, before.data() + at, v.size), 0) << v.name << " was changed";
        at += v.size;
    }
}

}  // namespace
