// SPDX-License-Identifier: MIT
// kdusb-sim: its command line, and unrelated programs run on its bus.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim_options.h"

namespace {

using kdsim::Faults;
using kdsim::SignalKind;
using kdsim::WriteError;
namespace cli = kdsim::cli;

// The status is the exit code, or -1 when the shell that ran the command did not exit normally.
// The output holds standard output and standard error in one string.
struct Outcome {
    int status;
    std::string output;
};

// Hands the command to popen's shell, reads its output to the end and only then calls pclose,
// which waits for the shell. Closing the pipe earlier could kill a program that is still writing.
// Since the command passes through a shell, callers quote for it.
Outcome run(const std::string &command)
{
    // The redirection is appended to the text, so in a command line with several parts it binds to
    // the last one only.
    std::FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) throw std::runtime_error("popen");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

const std::string kSim = KDUSB_SIM;

// lsusb aligns its columns with blanks: compare with every run of them as one.
std::string squeezeBlanks(const std::string &s)
{
    // Only blanks are squeezed; tabs and line ends stay. "idVendor", eleven blanks and "0x4b44"
    // become "idVendor 0x4b44", and a leading run is kept as one blank.
    std::string out;
    for (char c : s)
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    return out;
}

// "0.104213 OUT 04 03 07 00 00 00 00 00"
bool isLogLine(const std::string &line)
{
    const std::size_t dot = line.find('.');
    // The length must be exact: 7 for the point and six decimals, 4 for " OUT", and 3 for each of
    // 8 bytes. In the example above the point is at 1, so the line has 1 + 7 + 4 + 24 = 36
    // characters. This check comes first because it keeps every later index inside the line.
    if (dot == 0 || dot == std::string::npos || line.size() != dot + 7 + 4 + 8 * 3) return false;
    // True when none of the n characters starting at `from` lies outside the set.
    auto digits = [&](std::size_t from, std::size_t n, const char *set) {
        return line.substr(from, n).find_first_not_of(set) == std::string::npos;
    };
    if (!digits(0, dot, "0123456789") || !digits(dot + 1, 6, "0123456789")) return false;
    if (line.compare(dot + 7, 4, " OUT") != 0) return false;
    // Each byte is a blank and two lower-case hex digits. With the point at 1, the first blank is
    // at 12 and the last at 33, so the last digits are at 34 and 35.
    for (std::size_t b = 0, at = dot + 11; b < 8; ++b, at += 3)
        if (line[at] != ' ' || !digits(at + 1, 2, "0123456789abcdef")) return false;
    return true;
}

TEST(SimSignalOption, ParsesEveryKindAndRefusesTheRest)
{
    EXPECT_EQ(cli::parseSignal("sine").kind, SignalKind::sine);
    EXPECT_EQ(cli::parseSignal("counter").kind, SignalKind::counter);
    const auto c = cli::parseSignal("constant:0x800001");
    EXPECT_EQ(c.kind, SignalKind::constant);
    EXPECT_EQ(c.code, 0x800001u);
    EXPECT_EQ(cli::parseSignal("constant:255").code, 255u);
    // In order: an unknown kind, a missing code, a code of 2^24, which is one more than 24 bits
    // hold, trailing characters after a number, and a capital letter, since kinds are
    // case-sensitive.
    for (const char *bad : {"square", "constant:", "constant:0x1000000", "constant:12ab", "Sine"})
        EXPECT_THROW(cli::parseSignal(bad), std::invalid_argument) << bad;
}

// Pairs an option text with a check of the fields it should set. The check looks at those fields
// alone, so a change to another field would go unnoticed.
struct FaultCase {
    const char *text;
    std::function<bool(const Faults &)> holds;
};

TEST(SimFaultOption, SetsTheNamedFault)
{
    const FaultCase cases[] = {
        {"refuse-connect", [](const Faults &f) { return f.refuseConnect; }},
        {"signon-second-read", [](const Faults &f) { return f.signonSecondRead; }},
        {"no-reply=3", [](const Faults &f) { return f.noReply == 3; }},
        {"short-reply=0x10", [](const Faults &f) { return f.shortReply == 16; }},
        {"wrong-rate-echo=2", [](const Faults &f) { return f.wrongRateEcho == 2; }},
        {"stall-after-samples=5000", [](const Faults &f) { return f.stallAfterSamples == 5000; }},
        {"overflow-after-samples=7", [](const Faults &f) { return f.overflowAfterSamples == 7; }},
        {"disconnect-after-samples=9", [](const Faults &f) { return f.disconnectAfterSamples == 9; }},
        {"disconnect-after-ms=250", [](const Faults &f) { return f.disconnectAfterMs == 250; }},
        {"digin-high-bits=0x10", [](const Faults &f) { return f.diginHighBits == 0x10; }},
        {"digin-high-bits=240", [](const Faults &f) { return f.diginHighBits == 0xF0; }},
        {"write-error=84:stall",
         [](const Faults &f) {
             // The command byte is read as hex even without a prefix: "84" gives 0x84, not 84. A
             // count that is left out stays 0.
             return f.writeErrors.size() == 1 && f.writeErrors[0].command == 0x84 &&
                    f.writeErrors[0].error == WriteError::stall && f.writeErrors[0].count == 0;
         }},
        {"write-error=0x0a:timeout:3",
         [](const Faults &f) {
             return f.writeErrors.size() == 1 && f.writeErrors[0].command == 0x0A &&
                    f.writeErrors[0].error == WriteError::timeout && f.writeErrors[0].count == 3;
         }},
    };
    for (const auto &c : cases) {
        // A new Faults for each case keeps settings from carrying over; the write-error checks
        // rely on this, as they expect exactly one entry in the list.
        Faults f;
        cli::applyFault(f, c.text);
        EXPECT_TRUE(c.holds(f)) << c.text;
    }
}

TEST(SimFaultOption, RefusesWhatItDoesNotKnow)
{
    // "184" is refused because it is read as hex: 0x184 does not fit in a byte, though decimal 184
    // would. For digin-high-bits, 0x1F has low bits set and 0x100 exceeds a byte, while the
    // previous test accepts 0x10 and 240. A flag such as refuse-connect takes no value, and
    // no-reply needs one.
    for (const char *bad : {"bogus", "no-reply", "no-reply=x", "refuse-connect=1", "write-error=84",
                            "write-error=84:melt", "write-error=184:stall", "write-error=84:io:z",
                            "digin-high-bits=0x1F", "digin-high-bits=0x100", "digin-high-bits"}) {
        Faults f;
        EXPECT_THROW(cli::applyFault(f, bad), std::invalid_argument) << bad;
    }
}

// Checks how defaults and per-device settings combine: --signal and --fault reach the devices, and
// a value in a device's own list replaces the default for that device.
TEST(SimCommandLine, BuildsTheBusInCommandLineOrder)
{
    std::vector<std::string> args = {"kdusb-sim",
                                     "--signal",
                                     "counter",
                                     "--fault",
                                     "no-reply=1",
                                     "--device",
                                     "number=2,short-reply=3",
                                     "--foreign",
                                     "--device",
                                     "number=0x102,signal=constant:7,dac-channel=3,fifo-packets=64,no-reply=5,"
                                     "serial=LAB-7,fresh=accepts",
                                     "--clock-scale",
                                     "2.5",
                                     "--log",
                                     "cmds.txt",
                                     "--",
                                     "prog",
                                     "-v",
                                     "--x"};
    // The pointers refer to the strings in args, so args must not grow or change once they are
    // taken. No null pointer closes the array; the parser is given the count.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    const cli::SimOptions o = cli::parseCommandLine(static_cast<int>(argv.size()), argv.data());

    // Two --device and one --foreign make three entries. The indexing below depends on this, hence
    // the ASSERT.
    ASSERT_EQ(o.devices.size(), 3u);
    EXPECT_EQ(o.devices[0].number, 2);
    EXPECT_EQ(o.devices[0].signal.kind, SignalKind::counter);
    EXPECT_EQ(o.devices[0].faults.noReply, 1u) << "--fault applies to every device";
    // The first device has both the shared no-reply=1 and its own short-reply=3: its list adds to
    // the shared faults and does not replace them all.
    EXPECT_EQ(o.devices[0].faults.shortReply, 3u);
    EXPECT_TRUE(o.devices[1].foreign);
    EXPECT_EQ(o.devices[2].number, 0x102);
    EXPECT_EQ(o.devices[2].signal.kind, SignalKind::constant);
    EXPECT_EQ(o.devices[2].signal.code, 7u);
    EXPECT_EQ(o.devices[2].dacChannel, 3);
    EXPECT_EQ(o.devices[2].fifoPackets, 64u);
    EXPECT_EQ(o.devices[2].faults.noReply, 5u) << "the device's own value wins";
    EXPECT_EQ(o.devices[0].serial, "") << "the bus gives it KD and its number";
    EXPECT_EQ(o.devices[2].serial, "LAB-7");
    EXPECT_TRUE(o.devices[0].freshRefusesConnect) << "a fresh device refuses the connect check by default";
    EXPECT_FALSE(o.devices[2].freshRefusesConnect);
    EXPECT_EQ(o.clockScale, 2.5);
    EXPECT_EQ(o.logPath, "cmds.txt");
    // Whatever follows "--" belongs to the program, even words that look like options, such as -v
    // and --x.
    EXPECT_EQ(o.program, (std::vector<std::string>{"prog", "-v", "--x"}));
}

TEST(SimDeviceOption, RefusesBadSerialsAndFreshAnswers)
{
    for (const char *bad : {"serial=", "serial=a b", "fresh=maybe",
                            "fresh=", "serial=0123456789012345678901234567890123456789012345678901234567890123"}) {
        EXPECT_THROW(cli::parseDevice(bad, {}, {}), std::invalid_argument) << bad;
    }
    // The longest accepted serial has 63 characters; the one refused above has 64.
    EXPECT_EQ(cli::parseDevice("serial=012345678901234567890123456789012345678901234567890123456789012", {}, {})
                  .serial.size(),
              63u);
}

// With neither --device nor --foreign the bus still gets one device, and the shared faults apply
// to it too.
TEST(SimCommandLine, DefaultsToOneDeviceNumberOne)
{
    std::vector<std::string> args = {"kdusb-sim", "--fault", "refuse-connect", "--", "true"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    const cli::SimOptions o = cli::parseCommandLine(static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(o.devices.size(), 1u);
    EXPECT_FALSE(o.devices[0].foreign);
    EXPECT_EQ(o.devices[0].number, 1);
    EXPECT_EQ(o.devices[0].signal.kind, SignalKind::sine);
    EXPECT_TRUE(o.devices[0].faults.refuseConnect);
}

TEST(SimProgram, VersionNamesTheToolAndTheVendorId)
{
    const Outcome r = run(kSim + " --version");
    EXPECT_EQ(r.status, 0);
    char vendor[16];
    // The id is formatted as four hex digits with a 0x prefix, the form in which the version text
    // must show it.
    std::snprintf(vendor, sizeof vendor, "0x%04x", unsigned{KD_DEVICE_VENDOR_ID_VALUE});
    EXPECT_NE(r.output.find("kdusb-sim " KDUSB_TEST_VERSION), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(vendor), std::string::npos) << r.output;
}

TEST(SimProgram, HelpHasOneUsageLineAndNamesTheSerialRule)
{
    const Outcome r = run(kSim + " --help");
    EXPECT_EQ(r.status, 0);
    std::size_t usages = 0;  // lines that show the synopsis
    // Each search starts one character past the last hit, so the loop ends when no further
    // synopsis is found.
    for (std::size_t at = r.output.find("[OPTIONS]"); at != std::string::npos; at = r.output.find("[OPTIONS]", at + 1))
        ++usages;
    EXPECT_EQ(usages, 1u) << r.output;
    EXPECT_NE(r.output.find("\nUsage: kdusb-sim [OPTIONS] -- PROGRAM [ARGS...]\n"), std::string::npos) << r.output;
    // parseDevice refuses blanks as well as commas (RefusesBadSerialsAndFreshAnswers).
    EXPECT_NE(r.output.find("no blanks or commas"), std::string::npos) << r.output;
}

TEST(SimProgram, ExitsWithTheProgramsStatus)
{
    EXPECT_EQ(run(kSim + " -- sh -c 'exit 3'").status, 3);
    // The single quotes keep popen's shell from expanding $$, so the inner sh signals itself.
    // SIGTERM is 15, which gives 143, the shell's convention for death by a signal.
    EXPECT_EQ(run(kSim + " -- sh -c 'kill -TERM $$'").status, 128 + 15);
    // A program that cannot be started gives 127, as in a shell, while a bad command line gives 2.
    EXPECT_EQ(run(kSim + " -- /nonexistent/program").status, 127);
    const Outcome bad = run(kSim + " --fault bogus -- true");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("unknown fault 'bogus'"), std::string::npos) << bad.output;
}

// The program starts as a shell starts it: no signal ignored, none blocked,
// whatever kdusb-sim (or its own parent) set. An ignored SIGPIPE survives exec:
// `yes | head -1` then complained of a broken pipe and never died of it.
// Under qemu-user (KD_EMULATED) a native program started by an emulated one
// inherits the dispositions of the real-time signals (32 and up) that qemu
// keeps for itself or maps elsewhere, which the emulated kdusb-sim cannot
// name: there only signals 1 to 31 are checked.
TEST(SimProgram, StartsTheProgramWithEverySignalAtItsDefault)
{
    // An empty trap makes the shell ignore these signals, and ignored signals stay ignored through
    // fork and exec, so kdusb-sim starts with them ignored.
    const std::string ignoreAndBlock = "trap '' PIPE HUP USR1; ";
    // grep reads its own status file, so the masks are those of a program that kdusb-sim started.
    const Outcome r = run("sh -c \"" + ignoreAndBlock + kSim + " -- grep -E '^Sig(Blk|Ign):' /proc/self/status\"");
    EXPECT_EQ(r.status, 0);
    const unsigned long long checked = std::getenv("KD_EMULATED") ? 0x7fffffffull : ~0ull;  // bit n - 1: signal n
    std::istringstream lines(r.output);
    std::vector<std::string> names;
    for (std::string name, mask; lines >> name >> mask;) {
        names.push_back(name);
        // Each mask is hex without a prefix. An ignored SIGPIPE, signal 13, would show as bit 12,
        // that is 0x1000.
        EXPECT_EQ(std::stoull(mask, nullptr, 16) & checked, 0u) << r.output;
    }
    // Without this check, output that lacks the two lines would pass, because the loop would have
    // nothing to compare.
    EXPECT_EQ(names, (std::vector<std::string>{"SigBlk:", "SigIgn:"})) << r.output;
    const Outcome pipe = run(kSim + " -- sh -c 'yes | head -1'");
    EXPECT_EQ(pipe.status, 0);
    EXPECT_EQ(pipe.output, "y\n") << "yes dies of SIGPIPE without a word";
}

TEST(SimProgram, LsusbShowsTheDevicesWithTheirDescriptors)
{
    // The number 0x102 shows up twice below: as bcdDevice 1.02 and, in decimal, as the serial
    // KD258.
    const Outcome r = run(kSim + " --device number=0x102 --foreign -- lsusb -v");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string out = squeezeBlanks(r.output);
    for (const char *text : {"Bus 001 Device 002: ID 4b44:0002", "Bus 001 Device 003: ID 1209:0001", "idVendor 0x4b44",
                             "idVendor 0x1209", "bcdDevice 1.02", "iProduct 2 KD-USB2", "iSerial 3 KD258",
                             "bEndpointAddress 0x02 EP 2 OUT", "bEndpointAddress 0x81 EP 1 IN"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << r.output;
}

// The unplug is due 1 ms after the start: a program started after it sees no
// device, every run.
TEST(SimProgram, TimedUnplugHasHappenedBeforeTheProgramLooks)
{
    // The vendor id with its colon serves both as the lsusb filter, which then matches any
    // product, and as the text that must be absent from the output.
    char id[16];
    std::snprintf(id, sizeof id, "%04x:", unsigned{KD_DEVICE_VENDOR_ID_VALUE});
    for (int round = 0; round < 5; ++round) {
        // The status is not checked, because lsusb reports failure when no device matches, which
        // is the result wanted here.
        const Outcome r = run(kSim + " --device number=1 --device number=2 --fault disconnect-after-ms=1 -- sh -c " +
                              "'sleep 0.3; lsusb -d " + id + "'");
        EXPECT_EQ(r.output.find(id), std::string::npos) << "round " << round << ":\n" << r.output;
    }
}

// A lab runs one process per device: processes started at the same moment all
// enumerate, open and exchange, round after round.
TEST(SimProgram, PlainHostsStartedTogetherAllOpenTheirDevices)
{
    const Outcome r =
        run(kSim + " --device number=1 --device number=2 --device number=3 -- " CONCURRENT_OPENER " open 20 1 2 3");
    EXPECT_EQ(r.status, 0) << r.output;
}

// A claim belongs to its process's open file: another process is refused while
// it lives, and the death of the holder (SIGKILL) releases it at once, as the
// kernel's usbfs does.
TEST(SimProgram, AClaimHoldsAgainstOtherProcessesUntilItsHolderDies)
{
    const std::string opener = CONCURRENT_OPENER;
    // A directory of its own, the file made before the holder starts: an old
    // "held" must never be read as this holder's.
    const std::string script = "d=$(mktemp -d) && cd \"$d\" || exit 8; : > held.out; " + opener +
                               " claim 1 hold > held.out & pid=$!; i=0; until grep -q held held.out; do " +
                               "i=$((i+1)); [ $i -gt 1000 ] && exit 9; sleep 0.02; done; " + opener +
                               " claim 1; echo busy=$?; kill -9 $pid; wait $pid 2>/dev/null; " + opener +
                               " claim 1; echo free=$?; cd / && rm -rf \"$d\"";
    const Outcome r = run(kSim + " -- sh -c '" + script + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "busy=3\nfree=0\n");
}

// Each of them hears the bus's uevents: a long-lived context stops listing an
// unplugged device.
TEST(SimProgram, PlainHostsStartedTogetherAllHearAnUnplug)
{
    // No --device is given, so the bus holds the single default device, and the fault unplugs that
    // one.
    const Outcome r = run(kSim + " --fault disconnect-after-ms=1500 -- " CONCURRENT_OPENER " unplug 4");
    EXPECT_EQ(r.status, 0) << r.output;
}

// Every program under kdusb-sim loads the preload of its own architecture, and
// the loader has nothing to say: in a cross build's tests the emulated
// kdusb-sim starts this machine's sh, which starts the target's kdusb.
TEST(SimProgram, ProgramsOfEitherArchitectureLoadTheirOwnPreload)
{
    // The inner shell looks for the preload in its own memory map, since $$ is expanded there and
    // not by popen's shell.
    std::string script = "grep -q /libkdsim-preload.so /proc/$$/maps && echo loaded";
#ifdef KDUSB_TOOL
    // Only standard output is discarded. A complaint from the loader goes to standard error and
    // would break the exact comparison below.
    script += "; " + std::string(KDUSB_TOOL) + " --version >/dev/null";
#endif
    const Outcome r = run(kSim + " -- sh -c '" + script + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "loaded\n");
}

#ifdef KDUSB_TOOL
TEST(SimProgram, KdusbProcessesStartedTogetherAllReadTheirDevices)
{
    const std::string kdusb = KDUSB_TOOL;
    // Each of the 15 rounds starts three kdusb processes in the background and waits for them all
    // before the next, which makes 45 readings.
    std::string script = "for r in $(seq 15); do";
    for (int n = 1; n <= 3; ++n)
        script += " (" + kdusb + " --device " + std::to_string(n) + " digin || echo \"device " + std::to_string(n) +
                  " failed\") &";
    script += " wait; done";
    const Outcome r = run(kSim + " --device number=1 --device number=2 --device number=3 -- sh -c '" + script + "'");
    // A wait without operands returns 0 whatever its jobs returned, so a failed reading shows only
    // in the lines checked below.
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.output);
    int good = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line, "0 (0b0000)");
        good += line == "0 (0b0000)";
    }
    // The count catches readings that printed nothing, which the comparison of each line cannot
    // see.
    EXPECT_EQ(good, 45) << r.output;
}
#endif

TEST(SimProgram, PyusbExchangesCommandsAndStreamsWithTheCommandsLogged)
{
    const std::string log = ::testing::TempDir() + "kdusb-sim-log.txt";
    const Outcome r = run(kSim + " --signal counter --log " + log + " -- /usr/bin/python3 " PYUSB_CLIENT " " +
                          std::to_string(KD_DEVICE_VENDOR_ID_VALUE));
    ASSERT_EQ(r.status, 0) << r.output;

    // The log can be read now because run returns only after the command has ended.
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const auto &line : lines) EXPECT_TRUE(isLogLine(line)) << line;
    // The calls to front and back below need a log that is not empty.
    ASSERT_GE(lines.size(), 6u);
    // Cutting at the first blank drops the time, which differs from run to run, and leaves the
    // direction and the eight bytes.
    EXPECT_EQ(lines.front().substr(lines.front().find(' ')), " OUT 00 00 00 00 00 00 00 00");
    EXPECT_EQ(lines.back().substr(lines.back().find(' ')), " OUT 8a 00 8a 00 00 00 00 00");
    // std::stod stops at the blank after the time, so this compares times alone. Equal times are
    // allowed; going backwards is not.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(std::stod(lines[i - 1]), std::stod(lines[i]));
}

}  // namespace
