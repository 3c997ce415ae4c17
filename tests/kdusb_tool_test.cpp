// SPDX-License-Identifier: MIT
// kdusb's own logic and the host layer's, without a device: the scan's value
// checks in kdusb's words, the reading of a scan's end from the
// library's flags, the counter check, the statistics, device choices, run files,
// the progress text and the two file formats with their metadata.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <KD_USB2.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices.h"
#include "failure.h"
#include "file_layout.h"
#include "operations.h"
#include "output_file.h"
#include "progress_line.h"
#include "run_file.h"
#include "sample_sink.h"
#include "scan_checks.h"
#include "multi_scan.h"
#include "scan_command.h"
#include "end_report.h"
#include "scan_runner.h"

namespace {

using namespace kdusb;
using namespace kdhost;

// ---- the scan's value checks ---------------------------------------------------

TEST(PlanScan, RefusesWhatCannotBeScannedAndNamesTheOption)
{
    // Each row makes one change to a request that is otherwise ordinary, and says is a piece of
    // the message the refusal must contain, so the wording around that piece may change without
    // breaking the row.
    struct Case {
        const char *name;
        std::function<void(ScanRequest &)> change;
        const char *says;
    };
    // The rows sit at the edges of each rule. For the buffer, four packets of 10 samples make a
    // read of 40, so 39 is refused. 1ull << 40 does not fit in 32 bits, so it must be refused as
    // given and not cut down to a small number first. 256 has the low byte 0x00, and -16 has the
    // low byte 0xF0, so a scan code has to be checked before it is narrowed to a byte.
    const Case cases[] = {
        {"no channel", [](ScanRequest &r) { r.channels = 0; }, "--channels 0 is outside 1 to 10"},
        {"eleven channels", [](ScanRequest &r) { r.channels = 11; }, "--channels 11 is outside 1 to 10"},
        {"nine tagged", [](ScanRequest &r) { r.channels = 9, r.tagged = true; }, "outside 1 to 8 for a tagged"},
        {"zero seconds", [](ScanRequest &r) { r.seconds = 0.0; }, "--seconds 0 is outside"},
        {"seconds beyond any scan", [](ScanRequest &r) { r.seconds = 1e17; }, "--seconds 1e+17 is outside"},
        {"seconds not a number", [](ScanRequest &r) { r.seconds = std::nan(""); }, "--seconds nan is outside"},
        {"zero samples", [](ScanRequest &r) { r.samples = 0; }, "--samples must be at least 1"},
        {"too many packets", [](ScanRequest &r) { r.packetsPerRead = 40; }, "--packets-per-read 40 is too many"},
        {"buffer past memory", [](ScanRequest &r) { r.ringSamples = 4294967295u; }, "cannot be allocated"},
        {"buffer past 32 bits", [](ScanRequest &r) { r.ringSamples = 1ull << 40; }, "cannot be allocated"},
        {"buffer under one read", [](ScanRequest &r) { r.packetsPerRead = 4, r.ringSamples = 39; },
         "less than one read (4 packets of 10 samples: at least 40)"},
        {"scan code past a byte (sent as 0x00)", [](ScanRequest &r) { r.scanCode = 256; },
         "--scan-code 0x100 is not a scan code (a byte other than the command codes"},
        {"the end-scan code", [](ScanRequest &r) { r.scanCode = 0x8A; }, "--scan-code 0x8a is not a scan code"},
        {"the sign-on code", [](ScanRequest &r) { r.scanCode = 0; }, "--scan-code 0x00 is not a scan code"},
        {"the conversion code", [](ScanRequest &r) { r.scanCode = 0x81; }, "--scan-code 0x81 is not a scan code"},
        {"a negative code", [](ScanRequest &r) { r.scanCode = -16; }, "--scan-code -16 is not a scan code"},
        {"tagged code, untagged scan", [](ScanRequest &r) { r.scanCode = 0x8F; },
         "--scan-code 0x8f gives tagged samples, and the scan is untagged"},
        {"untagged code, tagged scan", [](ScanRequest &r) { r.scanCode = 0x8C, r.tagged = true; },
         "--scan-code 0x8c gives untagged samples"},
    };
    for (const Case &c : cases) {
        // The request is built anew for each row, so no change carries over into the next. Two
        // channels, 1000 Hz and one second leave the row's own change as the thing to refuse.
        ScanRequest r;
        r.channels = 2;
        r.rate = 1000;
        r.seconds = 1.0;
        c.change(r);
        try {
            // The returned plan is dropped on purpose: a row passes only through the exception.
            // Anything other than a UsageError leaves the loop and fails the test as a whole.
            planScan(r);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const UsageError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// One request is planned twice, changed in between, so the second plan shows which values follow
// the new fields: the channels and the rate stay as they were for the first.
TEST(PlanScan, DerivesWhatIsNotGivenAndCountsWholeScanGroups)
{
    ScanRequest r;
    r.channels = 3;
    r.rate = 10000;
    r.seconds = 0.5;
    // The rate counts samples over all channels: 0.5 s at 10000 Hz is 5000 samples, which is
    // 1666.7 groups of three. The plan rounds up to 1667 groups, hence 5001 samples, so a scan
    // never ends inside a group by its own count.
    ScanPlan p = planScan(r);
    EXPECT_EQ(p.samples, 5001u) << "1667 whole groups of three";
    // Not given by the request, so derived by planScan. At 10 samples a packet, ten packets are
    // 100 samples, or 10 ms of a 10000 Hz scan.
    EXPECT_EQ(p.packetsPerRead, 10);
    EXPECT_EQ(p.ringSamples, 65536u);
    EXPECT_EQ(p.scanCode, kScanCode);
    // With neither seconds nor samples set the scan has no length, and the plan expresses that as
    // a count of 0. A 0 given by the caller is something else, and is refused in the test above.
    r.seconds.reset();
    r.tagged = true;
    r.packetsPerRead = 4;
    // The same buffer would be refused for an untagged scan, where four packets need at least 40
    // samples. The minimum must therefore come from the tagged packet's smaller load.
    r.ringSamples = 30;  // one read of four tagged packets
    p = planScan(r);
    EXPECT_EQ(p.samples, 0u) << "no length: until stopped";
    EXPECT_EQ(p.scanCode, kTaggedScanCode);
    EXPECT_EQ(p.ringSamples, 30u);
}

// The counterpart of the refusals: a code that is given must come through the plan unchanged, not
// be replaced by kScanCode or kTaggedScanCode.
TEST(PlanScan, TakesEveryScanCodeOfTheDevice)
{
    // The list hugs the refused values: 0x80 lies beside 0x81, 0x89 and 0x8B lie on both sides of
    // 0x8A, 0x8C and 0x90 enclose the tagged codes 0x8D to 0x8F, and 0xFF is the largest byte. A
    // range check that is off by one fails here.
    for (const int code : {0x03, 0x05, 0x07, 0x0B, 0x80, 0x86, 0x89, 0x8B, 0x8C, 0x90, 0xF0, 0xFA, 0xFF}) {
        ScanRequest r;
        r.rate = 1000;
        r.scanCode = code;
        EXPECT_EQ(planScan(r).scanCode, code) << code;
    }
    // These three give tagged samples, so the request must be tagged as well. The refusal test
    // shows 0x8F turned down for an untagged scan.
    for (const int code : {0x8D, 0x8E, 0x8F}) {
        ScanRequest r;
        r.rate = 1000;
        r.tagged = true;
        r.scanCode = code;
        EXPECT_EQ(planScan(r).scanCode, code) << code;
    }
}

// ---- choosing a device, run files, small parsers -----------------------------------

TEST(DeviceChoice, NumberPlaceOrSerial)
{
    // 258 does not fit in a byte, so a device number must be held in something wider. The refusal
    // of 65536 below sets the upper end.
    DeviceChoice c = parseDeviceChoice("258");
    EXPECT_EQ(c.kind, DeviceChoice::Kind::number);
    EXPECT_EQ(c.number, 258);
    c = parseDeviceChoice("1:12");
    EXPECT_EQ(c.kind, DeviceChoice::Kind::place);
    EXPECT_EQ(c.bus, 1);
    EXPECT_EQ(c.address, 12);
    // The serial itself holds a colon. The prefix has to be recognised before the text is split at
    // a colon, or this would be read as a malformed bus and address.
    c = parseDeviceChoice("serial=LAB:7");
    EXPECT_EQ(c.kind, DeviceChoice::Kind::serial);
    EXPECT_EQ(c.serial, "LAB:7");
    // Both halves of a place are needed and bounded: bus 0 and address 256 are out, and so is a
    // third part. An empty serial is refused instead of matching a device without one. Trailing
    // text counts too, as in "3 " with its space.
    for (const char *bad : {"", "x", "65536", "-1", "1:", ":2", "0:2", "1:256", "1:2:3", "serial=", "3 "})
        EXPECT_THROW(parseDeviceChoice(bad), UsageError) << bad;

    // The first three fields are number, bus and address. The two devices share a bus, so the
    // place lookup below has to compare the address as well, and their numbers, addresses and
    // serials all differ so that a wrong match shows.
    const std::vector<DeviceInfo> bus = {{1, 1, 2, "1-3", "A", "p"}, {2, 1, 4, "1-1", "B", "p"}};
    EXPECT_EQ(find(bus, parseDeviceChoice("2"))->address, 4);
    EXPECT_EQ(find(bus, parseDeviceChoice("1:2"))->number, 1);
    EXPECT_EQ(find(bus, parseDeviceChoice("serial=B"))->number, 2);
    // A default choice names nothing and takes the first entry of the list, so the order of the
    // list decides.
    EXPECT_EQ(find(bus, DeviceChoice{})->number, 1) << "the first of the family";
    // A choice that matches nothing gives a result that tests false. It does not throw, and it
    // does not fall back to the first device.
    EXPECT_FALSE(find(bus, parseDeviceChoice("serial=C")));
    EXPECT_FALSE(find(bus, parseDeviceChoice("1:3")));
    // The high byte is the part before the point and the low byte the part after it, padded to two
    // digits: 0x0102 gives 1.02, not 1.2.
    EXPECT_EQ(firmwareText(0x0102), "1.02");
}

TEST(RunFile, OneCommandALineWithCommentsAndLineNumbers)
{
    // Six lines, of which the second and the fifth hold commands. The comment lines, the empty
    // line and the line of blanks yield nothing but still count, so the numbers reported are those
    // an editor shows.
    std::istringstream in("# set up\ndac 2.5\n\n   \nread --channel 7  # the DAC loops back\n#end\n");
    const auto lines = readRunLines(in);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].number, 2u);
    EXPECT_EQ(lines[0].words, "dac 2.5");
    EXPECT_EQ(lines[1].number, 5u);
    // The comment is cut off at the # and the rest is kept as it stands, with both spaces before
    // it. Whoever splits the words has to cope with trailing blanks.
    EXPECT_EQ(lines[1].words, "read --channel 7  ");
}

// No command line can hold a NUL byte: the line is refused, showing the byte.
TEST(RunFile, ALineWithANulByteIsRefusedAndShown)
{
    // The text holds two NUL bytes. In the third line \0 ends before the x, since x is not an
    // octal digit, so the line reads: digout 5, NUL, x, one backslash, y.
    const char text[] = "digout 1\n# a\0 comment may hold one\ndigout 5\0x\\y\ndigout 2\n";
    // The length is passed explicitly because a string built from the bare pointer would stop at
    // the first NUL. The 1 taken off is the literal's own terminator.
    std::istringstream in(std::string(text, sizeof text - 1));
    RunLineReader reader(in);
    EXPECT_EQ(reader.next()->words, "digout 1");
    try {
        reader.next();
        ADD_FAILURE() << "accepted";
    } catch (const UsageError &e) {
        // The NUL appears as \x00 and the single backslash is doubled. Without the doubling, a
        // file that really contained the characters \x00 would give the same message.
        EXPECT_EQ(std::string(e.what()), "the line holds a NUL byte: 'digout 5\\x00x\\\\y'");
        EXPECT_EQ(reader.lineNumber(), 3u);
    }
    // The escape character that starts a terminal sequence comes out as visible text, so printing
    // a refused line cannot clear the screen or move the cursor.
    EXPECT_EQ(escapedText("a\tb\x1b[2J"), "a\\x09b\\x1b[2J");
}

TEST(JsonString, EscapesQuotesBackslashesAndControls)
{
    EXPECT_EQ(jsonString("KD1"), "\"KD1\"");
    EXPECT_EQ(jsonString("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
}

TEST(Progress, ABarWithTimeLeftWhenTheScanHasAnEndACountWhenNot)
{
    // The arguments are the rate, the samples expected and the buffer's size. At 1000 of 4000
    // samples a quarter of the 30 cells is 7.5, drawn as 7. The 3000 samples still to come take 3
    // s at 1000 Hz, and 50 of 100 buffered samples are 50%.
    const ProgressLine bounded(1000, 4000, 100);
    EXPECT_EQ(bounded.text({1000, 1.0, 50}),
              "[#######.......................]  25%  1000 of 4000 samples  0:03 left  buffer 50%");
    // More samples than asked for can have arrived, since they come in whole packets. The count,
    // the bar and the percentage stop at the end of the range: 4100 is shown as 4000 of 4000. The
    // first 51 characters reach just past that count, and the rest is not compared.
    EXPECT_EQ(bounded.text({4100, 4.0, 0}).substr(0, 51), "[##############################] 100%  4000 of 4000");
    // A total of 0 stands for a scan without an end, as in ScanPlan. There is no share to draw, so
    // the text gives the count, the rate, the buffer and the time passed.
    const ProgressLine endless(1000, 0, 100);
    EXPECT_EQ(endless.text({2000, 2.0, 0}), "2000 samples  1000 samples/s  buffer 0%  0:02 elapsed  Ctrl-C stops");
}

TEST(StartTime, IsoUtcWithMilliseconds)
{
    // MatchesRegex must match the whole text, so anything before the year or after the Z fails.
    // The milliseconds are three digits even when they are below 100.
    EXPECT_THAT(utcNowText(),
                testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
}

TEST(ChooseFormat, FromTheOptionTheExtensionInAnyCaseOrStandardOutput)
{
    struct Case {
        const char *format, *path, *chosen;  // chosen null: refused
    };
    // An explicit format wins over the extension, as with hdf5 for a.csv. Only the last part of
    // the path counts, so the dot in dir.d/data gives no extension, and .h5 is a name without one.
    // Standard output means CSV unless hdf5 is asked for, which is refused. The first row names
    // Case so that the list's type can be deduced; the others need only braces.
    for (const Case c : {Case{"", "a.h5", "hdf5"},
                         {"", "a.hdf5", "hdf5"},
                         {"", "dir.v2/RUN.H5", "hdf5"},
                         {"", "a.HDF5", "hdf5"},
                         {"", "a.Csv", "csv"},
                         {"", "a.csv", "csv"},
                         {"", "-", "csv"},
                         {"hdf5", "a.csv", "hdf5"},
                         {"csv", "a.txt", "csv"},
                         {"hdf5", "data", "hdf5"},
                         {"", "a.txt", nullptr},  // once written as CSV without a word
                         {"", "a.h5.bak", nullptr},
                         {"", "data", nullptr},
                         {"", "dir.d/data", nullptr},
                         {"", ".h5", nullptr},
                         {"", "a.", nullptr},
                         {"hdf5", "-", nullptr}}) {
        if (c.chosen) {
            EXPECT_EQ(chooseFormat(c.format, c.path), c.chosen) << c.path;
        } else {
            EXPECT_THROW(chooseFormat(c.format, c.path), UsageError) << c.path;
        }
    }
}

// The output path is checked before the scan's slow steps, with the reason the file's creation would give.
TEST(CheckOutputPath, AMissingDirectoryOrADirectoryIsRefusedWithTheReason)
{
    const auto dir = std::filesystem::temp_directory_path();
    struct Case {
        std::string path, says;  // says empty: taken
    };
    // The third argument of the check below is false, meaning an existing file may not be
    // replaced. /dev/full exists and is accepted all the same, so the rule about existing files
    // must spare devices.
    for (const Case &c : {Case{"-", ""},
                          {(dir / "kdusb-new.csv").string(), ""},
                          {"/dev/full", ""},
                          {"relative-new.csv", ""},
                          {"/nonexistent-dir/x.csv", "cannot create /nonexistent-dir/x.csv: No such file or directory"},
                          {dir.string(), "cannot create " + dir.string() + ": Is a directory"}}) {
        try {
            checkOutputPath(c.path, false);
            // Reached when nothing was thrown. A row that expected a refusal has a non-empty says
            // and fails here, so both outcomes are covered without a flag.
            EXPECT_EQ(c.says, "") << c.path << " taken";
        } catch (const Failure &e) {
            EXPECT_EQ(e.what(), c.says) << c.path;
        }
    }
}

// Reads the whole file as it is. A file that cannot be opened gives an empty string, so a
// comparison with the expected text fails and shows it.
std::string fileText(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory of its own for each test of the output's claim, removed after it.
class OutputDir : public testing::Test {
protected:
    // The process ID and the test's name keep test processes that run side by side apart. The
    // directory is removed before it is created, since a killed run with the same ID may have left
    // files that names() would list.
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() / ("kdusb_output_" + std::to_string(getpid()) + "_" +
                                                        testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        // Only the name is set up. Each test decides whether a file stands there, because the
        // claim behaves differently with and without one.
        path = (dir / "run.csv").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Hidden files are listed too, and that is the point: an unfinished file left behind shows up
    // here. The sort is needed because a directory is read in no defined order.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto &e : std::filesystem::directory_iterator(dir)) found.push_back(e.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    // Creates the file or empties an existing one. The temporary stream closes at the end of the
    // statement, so the text is in the file before the next step looks at it.
    static void put(const std::string &file, const std::string &text) { std::ofstream(file) << text; }
    // Turns a step into text: the message of the Failure it threw, or "taken" when it threw none.
    // Other exceptions pass through and fail the test.
    static std::string refusal(const std::function<void()> &step)
    {
        try {
            step();
        } catch (const Failure &e) {
            return e.what();
        }
        return "taken";
    }

    std::filesystem::path dir;
    std::string path;
};

// Before the device is touched: another writer's lock and an existing file are refused, the file unchanged.
TEST_F(OutputDir, TheEarlyCheckRefusesAHeldOrExistingFile)
{
    // The path is free and stays free: the check must leave nothing behind that a later check
    // would take for an existing file.
    EXPECT_EQ(refusal([&] { checkOutputPath(path, false); }), "taken");
    put(path, "old");
    EXPECT_EQ(refusal([&] { checkOutputPath(path, false); }), path + " exists; give --force to replace it");
    EXPECT_EQ(refusal([&] { checkOutputPath(path, true); }), "taken");
    // From here the path is held until writer goes out of scope. Holder and asker are the same
    // process, so the lock has to conflict between two openings within one process. A lock owned
    // by the process as a whole would let the checks below through.
    OutputFile writer(path, true);
    const std::string heldText = path + " is being written by another program (PID " + std::to_string(getpid()) + ")";
    // Both values of replace give the same answer. With false the file also exists, so the check
    // for a writer must come before the check for a file, and --force must not get past a writer.
    for (bool replace : {false, true}) EXPECT_EQ(refusal([&] { checkOutputPath(path, replace); }), heldText);
    EXPECT_EQ(fileText(path), "old");
}

// Whichever writer claims or commits first, the second is refused, with this process's PID, and changes nothing.
TEST_F(OutputDir, OneWriterAtATimeWhateverTheOrder)
{
    const std::string heldText = path + " is being written by another program (PID " + std::to_string(getpid()) + ")";
    {  // neither finds a file: the one that commits second finds the first one's
        // Both claims succeed because there is no file yet on which they could collide. Each
        // writer has a file of its own to write, so the text of the second cannot end up in that
        // of the first.
        OutputFile first(path, false), second(path, true);
        put(first.writePath(), "first");
        put(second.writePath(), "second");
        // Puts the first writer's file in place while the writer still lives, and with it the
        // lock. The second was opened with replace set and is refused all the same, for the lock
        // and not for the file.
        first.commit();
        EXPECT_EQ(refusal([&] { second.commit(); }), heldText);
        // The claim itself is refused now, in the constructor: unlike the second writer, the third
        // finds a file at the path, and that file is held.
        EXPECT_EQ(refusal([&] { OutputFile third(path, true); }), heldText);
    }
    // Both writers are gone. The refused commit changed nothing, and the hidden file of the second
    // writer went with its object.
    EXPECT_EQ(fileText(path), "first");
    EXPECT_EQ(names(), std::vector<std::string>{"run.csv"}) << "no hidden file left";
    {  // the first replaces an old file: held from the claim on, then in its new file
        OutputFile first(path, true);
        EXPECT_EQ(refusal([&] { OutputFile second(path, true); }), heldText);
        put(first.writePath(), "replaced");
        EXPECT_EQ(fileText(path), "first") << "the old file stays until the new one is whole";
        // The old file carried the lock until now, and the new one takes its place. If the lock
        // stayed with the old file alone, the next claim would find an unlocked file and succeed.
        first.commit();
        EXPECT_EQ(refusal([&] { OutputFile second(path, true); }), heldText);
    }
    EXPECT_EQ(fileText(path), "replaced");
    // With the writer gone the message changes from held to exists, which shows that the lock
    // ended with the object and did not outlive it.
    EXPECT_EQ(refusal([&] { OutputFile late(path, false); }), path + " exists; give --force to replace it");
    EXPECT_EQ(names(), std::vector<std::string>{"run.csv"});
}

// A writer that never commits (its create failed) leaves the old file as it was, and no hidden file.
TEST_F(OutputDir, AnUncommittedFileLeavesTheOldOneAsItWas)
{
    put(path, "old");
    // A mode that the common umask of 022 does not give to a new file, so the check at the end can
    // tell kept permissions from default ones.
    chmod(path.c_str(), 0640);
    {
        OutputFile writer(path, true);
        // The text goes to a hidden neighbour of the target. Within one directory a rename can
        // swap it in as one step, which is not possible across file systems, and the old file
        // stays readable until then.
        EXPECT_NE(writer.writePath(), path);
        EXPECT_EQ(std::filesystem::path(writer.writePath()).parent_path(), dir);
        EXPECT_TRUE(std::filesystem::path(writer.writePath()).filename().string().starts_with(".run.csv."));
        put(writer.writePath(), "half");
    }
    EXPECT_EQ(fileText(path), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"run.csv"});
    {
        // Commits without writing anything, so the old text is replaced by an empty file. What
        // counts here is the mode it ends up with.
        OutputFile writer(path, true);
        writer.commit();
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replacement keeps the old file's permissions";
}

// A symbolic link is followed: the file it leads to is replaced, the link stays.
TEST_F(OutputDir, ALinkLeadsToTheFileReplaced)
{
    put((dir / "data.csv").string(), "old");
    // The link's target is relative, so it has to be resolved against the link's directory and not
    // against the one the test runs in.
    std::filesystem::create_symlink("data.csv", dir / "link.csv");
    {
        OutputFile writer((dir / "link.csv").string(), true);
        put(writer.writePath(), "new");
        writer.commit();
    }
    // Renaming over the link's own path would turn the link into a plain file and leave data.csv
    // with its old text. The writer has to resolve the link first and work beside the file it
    // leads to.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.csv"));
    EXPECT_EQ(fileText(dir / "data.csv"), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"data.csv", "link.csv"}));
}

// ---- how a scan ended ---------------------------------------------------------

// The library's stream classifies the end, and names it: kdusb's files and
// summary carry the library's name, and each end has its sentence.
TEST(EndReport, EachLibraryEndHasTheLibrarysNameAndItsSentence)
{
    // One row for each end: its fixed name, the answers of the three predicates and its sentence.
    // The name goes into the files, so changing one changes what readers of those files find. Only
    // the unconfirmed end may leave the device streaming.
    const struct {
        KD_ScanEnd end;
        const char *name;
        bool asAsked, overflow, mayStream;
        const char *text;  // with the device's echo received
    } cases[] = {
        {KD_SCAN_END_REQUESTED, "requested", true, false, false, "stopped on request; the device confirmed the end"},
        {KD_SCAN_END_SAMPLE_COUNT, "sample_count", true, false, false,
         "the samples asked for arrived; the device confirmed the end"},
        {KD_SCAN_END_TIME_LIMIT, "time_limit", true, false, false,
         "the time limit passed; the device confirmed the end"},
        {KD_SCAN_END_LOCAL_OVERFLOW, "local_overflow", false, true, false,
         "the host's buffer overflowed (the host did not take the samples in time); the device confirmed the end"},
        {KD_SCAN_END_DEVICE_OVERFLOW, "device_overflow", false, true, false,
         "the device's buffer overflowed (the reads did not keep pace with the device); the device confirmed the end"},
        {KD_SCAN_END_READ_TIME_LIMIT, "read_time_limit", false, false, false,
         "a read took longer than the read-time limit; the device confirmed the end"},
        {KD_SCAN_END_USB_ERROR, "usb_error", false, false, false,
         "a USB read failed or timed out; no end-scan exchange"},
        {KD_SCAN_END_DEVICE_GONE, "device_gone", false, false, false, "the device was disconnected"},
        {KD_SCAN_END_START_REFUSED, "start_refused", false, false, false,
         "the scan start command failed: LIBUSB_ERROR_TIMEOUT (-7)"},
        {KD_SCAN_END_UNCONFIRMED, "unconfirmed_end", false, false, true,
         "the device did not confirm the end (it echoed neither end-scan command) and may still be streaming"},
    };
    // All rows share these flags, so the rows also show which ends use them. The echo is set
    // throughout, yet the USB error, the disconnection and the refused start do not speak of a
    // confirmed end. The return code of -7 appears in the refused start's text alone.
    EndFlags f;
    f.gotEndEcho = true;
    f.retCode = -7;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(endName(c.end), c.name);
        EXPECT_EQ(endedAsAsked(c.end), c.asAsked);
        EXPECT_EQ(isOverflow(c.end), c.overflow);
        EXPECT_EQ(mayStillStream(c.end), c.mayStream);
        EXPECT_EQ(endText(c.end, f), c.text);
    }
}

TEST(EndReport, TextsSayWhetherTheDeviceConfirmedAndWhyTheStartFailed)
{
    EndFlags f;
    f.gotEndEcho = false;
    EXPECT_EQ(endText(KD_SCAN_END_SAMPLE_COUNT, f),
              "the samples asked for arrived; the device did not confirm the end");
    EXPECT_EQ(endText(KD_SCAN_END_DEVICE_OVERFLOW, f),
              "the device's buffer overflowed (the reads did not keep pace with the device); the device did not "
              "confirm the end");
    // With a reason set, a refused start quotes it. In the test above no reason is given, and the
    // same end is explained by the libusb error instead.
    f.reason = "iChannels 11 is outside 1 to 10";
    EXPECT_EQ(endText(KD_SCAN_END_START_REFUSED, f), "the library refused the scan: iChannels 11 is outside 1 to 10");
}

// kdusb's own two stops, a signal and a failed write, name the end (interrupted,
// write_failed) when the library's end is one that was asked for; an end the
// device did not confirm is named so above both.
TEST(EndReport, KdusbsOwnStopsNameTheEndUnlessTheDeviceDidNotConfirmIt)
{
    const std::string wrote = "writing x.csv failed: No space left on device";
    // Each row gives what the library reported, what stopped the scan and the resulting name and
    // sentence. The failed-write rows have interrupted set and signal 0: a stop is then put down
    // to the write, not to a signal. An overflow keeps its name after Ctrl-C, whereas a failed
    // write is named even when the device has gone since. In both, the sentence tells the two
    // events in the order they happened.
    const struct {
        const char *what;
        KD_ScanEnd end;
        bool echo, interrupted;
        const char *writeFailure;
        int sig;
        const char *name, *detail;
    } cases[] = {
        {"count", KD_SCAN_END_SAMPLE_COUNT, true, false, "", 0, "sample_count",
         "the samples asked for arrived; the device confirmed the end"},
        {"Ctrl-C", KD_SCAN_END_REQUESTED, true, true, "", SIGINT, "interrupted",
         "stopped by Ctrl-C; the device confirmed the end"},
        {"SIGTERM, unconfirmed", KD_SCAN_END_REQUESTED, false, true, "", SIGTERM, "interrupted",
         "stopped by SIGTERM; the device did not confirm the end"},
        {"Ctrl-C as the count arrived", KD_SCAN_END_SAMPLE_COUNT, true, true, "", SIGINT, "interrupted",
         "stopped by Ctrl-C; the device confirmed the end"},
        {"Ctrl-C, no echo to either command", KD_SCAN_END_UNCONFIRMED, false, true, "", SIGINT, "unconfirmed_end",
         "stopped by Ctrl-C; the device did not confirm the end (it echoed neither end-scan command) and may still be "
         "streaming"},
        {"count, no echo to either command", KD_SCAN_END_UNCONFIRMED, false, false, "", 0, "unconfirmed_end",
         "the device did not confirm the end (it echoed neither end-scan command) and may still be streaming"},
        {"Ctrl-C, then the device overflowed", KD_SCAN_END_DEVICE_OVERFLOW, true, true, "", SIGINT, "device_overflow",
         "stopped by Ctrl-C; the device's buffer overflowed (the reads did not keep pace with the device); the device "
         "confirmed the end"},
        {"failed write", KD_SCAN_END_REQUESTED, true, true, wrote.c_str(), 0, "write_failed",
         "writing x.csv failed: No space left on device; the scan stopped, the device confirmed the end"},
        {"failed write, no echo to either command", KD_SCAN_END_UNCONFIRMED, false, true, wrote.c_str(), 0,
         "unconfirmed_end",
         "writing x.csv failed: No space left on device; the scan stopped; the device did not confirm the end (it "
         "echoed neither end-scan command) and may still be streaming"},
        {"failed write, then unplugged", KD_SCAN_END_DEVICE_GONE, false, true, wrote.c_str(), 0, "write_failed",
         "writing x.csv failed: No space left on device; the scan stopped; the device was disconnected"},
        {"unplugged", KD_SCAN_END_DEVICE_GONE, false, false, "", 0, "device_gone", "the device was disconnected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kdhost::ScanOutcome out;
        out.end = c.end;
        out.flags.libraryEnd = c.end;
        out.flags.gotEndEcho = c.echo;
        out.interrupted = c.interrupted;
        // An empty text means that no write failed, and 0 that no signal came. The signal's number
        // decides between the wordings Ctrl-C and SIGTERM.
        const kdusb::NamedEnd named = kdusb::nameEnd(out, c.writeFailure, c.sig);
        EXPECT_EQ(named.name, c.name);
        EXPECT_EQ(named.detail, c.detail);
    }
}

// ---- counter check and statistics ---------------------------------------------

struct Samples {
    // The two vectors run in parallel: channels[i] belongs to raw[i], so they must have the same
    // length.
    std::vector<int32_t> raw;
    std::vector<uint8_t> channels;
    // first is the place of the block's first sample in the whole scan. In the calls below the
    // Samples object outlives the call its block is passed to, so the tests hold whether a block
    // copies the data or refers to it.
    SampleBlock block(uint64_t first = 0) const { return {first, raw, channels}; }
};

// Gives each sample its channel. With tags it follows from the value, so raw 5 of 4 channels is
// channel 1. Without tags it follows from the position, as for an untagged scan, and stays right
// when values are missing or changed.
Samples counting(std::vector<int32_t> raw, int channels, bool tags = true)
{
    Samples s{std::move(raw), {}};
    for (std::size_t i = 0; i < s.raw.size(); ++i)
        s.channels.push_back(tags ? static_cast<uint8_t>(s.raw[i] % channels) : static_cast<uint8_t>(i % channels));
    return s;
}

TEST(CounterCheck, CountsWhatWasLostRepeatedOrChanged)
{
    struct Case {
        const char *name;
        std::vector<int32_t> raw;
        uint64_t lost, repeated, changed;
    };
    // The count is expected to start at 0, so {2, 3} has lost two samples. After 0, 1 a 5 means
    // that 2, 3 and 4 are lost. In the changed row the value after 0x123456 is the 3 that was due,
    // so the odd one counts as changed and not as a huge gap.
    const Case cases[] = {
        {"in order", {0, 1, 2, 3, 4, 5}, 0, 0, 0}, {"a gap", {0, 1, 5, 6}, 3, 0, 0},
        {"a repeat", {0, 1, 1, 2}, 0, 1, 0},       {"a changed value", {0, 1, 0x123456, 3}, 0, 0, 1},
        {"a late start", {2, 3}, 2, 0, 0},
    };
    for (const Case &c : cases) {
        // The check adds up over all its blocks, so each row needs a new one.
        CounterCheck check(2, false);
        check.add(counting(c.raw, 2, false).block());
        EXPECT_EQ(check.lost(), c.lost) << c.name;
        EXPECT_EQ(check.repeated(), c.repeated) << c.name;
        EXPECT_EQ(check.changed(), c.changed) << c.name;
        EXPECT_EQ(check.passed(), c.lost + c.repeated + c.changed == 0) << c.name;
    }
}

TEST(CounterCheck, RunsOnAcrossBlocksAndWrapsAtTwentyFourBits)
{
    CounterCheck check(1, false);
    Samples first = counting({0, 1, 2}, 1);
    check.add(first.block());
    Samples second = counting({3, 4}, 1);
    // The second block starts at sample 3 with the value 3. The expected value has to carry over
    // from the first block; starting again at 0 would report three lost samples.
    check.add(second.block(3));
    EXPECT_TRUE(check.passed()) << check.report();

    // 2^24 samples in: the code starts again at 0.
    CounterCheck wrapped(1, false);
    // 0x1000002 is 2^24 + 2, so the values run from 0 to 0xFFFFFF and then 0 and 1 once more. A
    // check without the wrap would take the second 0 for an error.
    std::vector<int32_t> raw(0x1000002);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<int32_t>(i & 0xFFFFFF);
    // Moved, since the vector holds some 16.8 million values of four bytes, about 64 MiB.
    wrapped.add(counting(std::move(raw), 1).block());
    EXPECT_TRUE(wrapped.passed()) << wrapped.report();
}

TEST(CounterCheck, TaggedSamplesMustCarryTheirChannel)
{
    CounterCheck check(4, true);
    Samples s = counting({0, 1, 2, 3, 4}, 4);
    // The value 2 is the right one and only its tag is wrong, 3 in place of 2. This counts as one
    // changed sample, and the report gives its place in the scan.
    s.channels[2] = 3;
    check.add(s.block());
    EXPECT_EQ(check.changed(), 1u);
    EXPECT_NE(check.report().find("first at sample 2"), std::string::npos) << check.report();
}

TEST(CounterCheck, NothingToCheckIsNoPass)
{
    // All three counts are 0 here, so passed() cannot rest on them alone. Without this rule a scan
    // that delivered nothing would count as a success.
    CounterCheck check(1, false);
    EXPECT_FALSE(check.passed());
}

TEST(CounterCheck, ASignalThatIsNoCounterIsNamedAsSuch)
{
    CounterCheck sine(1, false);
    // Values that rise and fall by tens of thousands, none of them next to its neighbour. The
    // report should then name the option that selects the counter instead of listing millions of
    // lost samples.
    Samples s{{8000000, 8100000, 8150000, 8100000, 8000000, 7900000}, {0, 0, 0, 0, 0, 0}};
    sine.add(s.block());
    EXPECT_FALSE(sine.passed());
    EXPECT_NE(sine.report().find("--signal counter"), std::string::npos) << sine.report();
    CounterCheck gap(1, false);
    // 3 and 4 are missing, but the values on both sides of the gap follow one another. That is a
    // counter with a loss, and the hint about the signal would mislead.
    Samples g = counting({0, 1, 2, 5, 6, 7}, 1, false);
    gap.add(g.block());
    EXPECT_EQ(gap.report().find("--signal counter"), std::string::npos) << "a real gap is reported as one";
}

TEST(ChannelStats, MinimumMaximumAndMeanPerChannelInVolts)
{
    ChannelStats stats;
    // Channel 0 gets the offsets 0 and -300, so its minimum is -300, its maximum 0 and its mean
    // -150 counts. Channel 2 gets 100 twice. Channel 1 has no sample and therefore no row, so a
    // row's index is not its channel number.
    Samples s{{kZeroVoltsCode, kZeroVoltsCode + 100, kZeroVoltsCode - 300, kZeroVoltsCode + 100}, {0, 2, 0, 2}};
    stats.add(s.block());
    const auto rows = stats.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].channel, 0u);
    EXPECT_EQ(rows[0].samples, 2u);
    EXPECT_DOUBLE_EQ(rows[0].min, -300 * kVoltsPerCount);
    EXPECT_DOUBLE_EQ(rows[0].max, 0.0);
    EXPECT_DOUBLE_EQ(rows[0].mean, -150 * kVoltsPerCount);
    EXPECT_EQ(rows[1].channel, 2u);
    EXPECT_DOUBLE_EQ(rows[1].mean, 100 * kVoltsPerCount);
}

// ---- small parsers ---------------------------------------------------------------

TEST(ParseByte, DecimalHexadecimalAndBinaryUpTo255)
{
    EXPECT_EQ(parseByte("0", "V"), 0u);
    EXPECT_EQ(parseByte("255", "V"), 255u);
    EXPECT_EQ(parseByte("0x0f", "V"), 15u);
    EXPECT_EQ(parseByte("0b101", "V"), 5u);
    EXPECT_EQ(parseByte("010", "V"), 10u);  // no octal surprise
    // A sign, leading blanks and trailing text are refused, though the strtoul family accepts the
    // first two and stops quietly at the third. A prefix without digits and a digit outside the
    // base are refused as well.
    for (const char *bad : {"256", "-1", "0x", "12a", "", "0x100", "+3", " 5", "5 ", "0x 5", "0b", "0b2", "\t7"})
        EXPECT_THROW(parseByte(bad, "V"), UsageError) << bad;
}

TEST(ParseCount, EveryCountUpTo2To64Minus1AndNothingElse)
{
    EXPECT_EQ(parseCount("0", "--n"), 0u);
    // The largest value of 64 bits, in decimal and in hexadecimal. One more, in either spelling,
    // stands in the refused list, so the parser must notice the overflow and neither wrap round to
    // 0 nor stop at the maximum.
    EXPECT_EQ(parseCount("18446744073709551615", "--n"), UINT64_MAX);
    EXPECT_EQ(parseCount("0xffffffffffffffff", "--n"), UINT64_MAX);
    EXPECT_EQ(parseCount("010", "--n"), 10u);
    // "-5" matters most here: strtoull would take it and return 2^64 - 5, a count that looks valid
    // and is enormous.
    for (const char *bad : {"-5", "18446744073709551616", "99999999999999999999999", "0x10000000000000000", "1e6", " 7",
                            "7 ", "+7", "", "1.5"}) {
        try {
            parseCount(bad, "--n");
            ADD_FAILURE() << bad << ": accepted";
        } catch (const UsageError &e) {
            EXPECT_EQ(std::string(e.what()),
                      "--n " + std::string(bad) + " is not a count (a whole number, at most 18446744073709551615)");
        }
    }
    // The limit itself is accepted. This parser answers with an empty optional where parseCount
    // throws, which leaves the message to its caller.
    EXPECT_EQ(parseWhole("0x0f", 15), 15u);
    EXPECT_EQ(parseWhole("16", 15), std::nullopt);
}

TEST(DacVolts, TheDacsRangeOnly)
{
    for (double ok : {0.0, 2.5, kDacTopVolts, kDacMaxRequestVolts}) EXPECT_NO_THROW(checkDacVolts(ok)) << ok;
    // -1e-9 must not be rounded to 0 and let through. NaN compares false with both bounds, so a
    // check that only asks whether the value lies below or above them would accept it.
    for (double bad : {-1.0, -1e-9, kDacMaxRequestVolts + 1e-6, std::nan(""), double{INFINITY}})
        EXPECT_THROW(checkDacVolts(bad), UsageError) << bad;
}

// ---- the files ------------------------------------------------------------------

class SinkFile : public testing::Test {
protected:
    void SetUp() override
    {
        // The test's name makes the path, without a process ID. The death test below relies on
        // this: its child process writes to the same path that the parent opens afterwards.
        path = std::filesystem::temp_directory_path() /
               (std::string("kdusb_sink_") + testing::UnitTest::GetInstance()->current_test_info()->name());
        // Most tests create their sink without leave to replace a file, so one left over would
        // make them fail.
        std::filesystem::remove(path);  // left by a run that was killed
    }
    void TearDown() override { std::filesystem::remove(path); }

    // Three samples on two channels: one whole group, then a block with a single sample at index
    // 2. The second group is cut short, and the values are the middle, the bottom and the top of
    // the 24-bit range. finish comes once, after the last write, with the total count.
    void writeTwoBlocks(SampleSink &sink)
    {
        Samples a{{kZeroVoltsCode, 0}, {0, 1}};
        Samples b{{0xFFFFFF}, {0}};
        sink.write(a.block(0));
        sink.write(b.block(2));
        sink.finish({3, "sample_count", "the samples asked for arrived; the device confirmed the end", true});
    }

    std::filesystem::path path;
    // The values are given by position and must follow the order of the fields in ScanSettings.
    // The last two are groups per second: with two channels, 3999 and 4000 Hz give 1999.5 and
    // 2000. Requested and actual values differ so that a mix-up shows in the files.
    ScanSettings settings{
        "kdusb 9.8.7", "1.2.3", 7, "LAB-7", 3999.0, 4000.0, 2, false, 4, 0xF0, 1024, 3, "2024-01-01T00:00:00.000Z",
        1999.5,        2000.0};
};

TEST_F(SinkFile, CsvHasAHeaderAndOneLinePerSample)
{
    auto sink = makeCsvSink(path.string(), settings, false);
    writeTwoBlocks(*sink);
    // The sink still exists at this point, so finish itself must have brought the whole text to
    // the path. The test does not wait for the destructor.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    char vendor[32];
    // Built from the library's constant, so the expected header follows it.
    std::snprintf(vendor, sizeof vendor, "# vendor_id: 0x%04x\n", static_cast<unsigned>(DEVICE_VENDOR_ID));
    // The whole file is compared, which fixes the order of the header lines as well. Volts are
    // (raw - 8388608) times the volts per count: raw 0 gives -5.0000000, and 16777215 gives
    // 4.9999994, one count short of 5.
    EXPECT_EQ(text.str(), "# tool: kdusb 9.8.7\n"
                          "# library_version: 1.2.3\n" +
                              std::string(vendor) +
                              "# device_number: 7\n"
                              "# device_serial: LAB-7\n"
                              "# requested_rate_hz: 3999\n"
                              "# rate_hz: 4000\n"
                              "# requested_scan_rate_hz: 1999.5\n"
                              "# scan_rate_hz: 2000\n"
                              "# channels: 2\n"
                              "# tagged: false\n"
                              "# packets_per_read: 4\n"
                              "# scan_code: 0xf0\n"
                              "# buffer_samples: 1024\n"
                              "# requested_samples: 3\n"
                              "# started: 2024-01-01T00:00:00.000Z\n"
                              "# layout: long\n"
                              "# units: sample=index, channel=number, raw=counts, volts=V\n"
                              "# volts_per_count: 5.9604645e-07\n"
                              "# zero_volts_code: 8388608\n"
                              "sample,channel,raw,volts\n"
                              "0,0,8388608,0.0000000\n"
                              "1,1,0,-5.0000000\n"
                              "2,0,16777215,4.9999994\n"
                              "# end: sample_count; samples: 3; detail: the samples asked for arrived; the device "
                              "confirmed the end\n");
}

// One line per scan group, its time from the scan rate; a group cut short by the end keeps its place.
TEST_F(SinkFile, WideCsvHasATimeAndOneColumnPerChannelInVolts)
{
    settings.layout = "wide";
    settings.channels = 3;
    // Only the scan rate is changed, so the times show which rate they come from: group 1 at 1/4 s
    // and group 2 at 2/4 s. Using the sample rate of 4000 Hz would give other times.
    settings.scanRate = 4.0;
    auto sink = makeCsvSink(path.string(), settings, false);
    // The block ends with channel 0 of the second group. The sink has to hold that begun row until
    // the next block brings channels 1 and 2, and must not end the line with the block.
    Samples a{{kZeroVoltsCode, 0, 0xFFFFFF, kZeroVoltsCode}, {0, 1, 2, 0}};  // a group across two blocks
    Samples b{{0, 0xFFFFFF, kZeroVoltsCode}, {1, 2, 0}};
    sink->write(a.block(0));
    sink->write(b.block(4));
    // Seven samples are two whole groups and one value. The last row still gets both its commas,
    // so each row has the same number of columns.
    sink->finish({7, "interrupted", "stopped by Ctrl-C; the device confirmed the end", true});
    const std::string text = fileText(path);
    EXPECT_THAT(text, testing::HasSubstr("# layout: wide\n# units: time=s, chN=V\n"));
    EXPECT_THAT(text,
                testing::EndsWith("# zero_volts_code: 8388608\n"
                                  "time,ch0,ch1,ch2\n"
                                  "0.000000000,0.0000000,-5.0000000,4.9999994\n"
                                  "0.250000000,0.0000000,-5.0000000,4.9999994\n"
                                  "0.500000000,0.0000000,,\n"
                                  "# end: interrupted; samples: 7; detail: stopped by Ctrl-C; the device confirmed "
                                  "the end\n"));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("sample,channel")));
}

// Both formats name the path and the system's reason.
TEST_F(SinkFile, FilesThatCannotBeCreatedFailWithTheirNameAndTheReason)
{
    for (auto make : {makeCsvSink, makeHdf5Sink}) {
        try {
            make("/nonexistent-dir/scan.out", settings, false);
            ADD_FAILURE() << "no failure";
        } catch (const Failure &e) {
            EXPECT_EQ(std::string(e.what()), "cannot create /nonexistent-dir/scan.out: No such file or directory");
        }
    }
}

// Reads a whole dataset as one flat vector in row order, so a 2 x 2 dataset gives row 0 and then
// row 1. type is the memory type and must fit T, since HDF5 writes values of that type into the
// vector. The first argument may be a group's handle as well as a file's.
template <class T>
std::vector<T> readDataset(hid_t file, const char *name, hid_t type)
{
    const hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    std::vector<T> values(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Sclose(space);
    H5Dclose(set);
    return values;
}

// For a single number. HDF5 converts the stored value to the memory type given, which must fit T
// or the read would write past value.
template <class T>
T readAttribute(hid_t file, const char *name, hid_t type)
{
    T value{};
    const hid_t a = H5Aopen(file, name, H5P_DEFAULT);
    H5Aread(a, type, &value);
    H5Aclose(a);
    return value;
}

// A text attribute, which must be variable-length UTF-8 (h5py then gives str).
std::string readText(hid_t owner, const char *name)
{
    const hid_t a = H5Aopen(owner, name, H5P_DEFAULT);
    // The placeholder ends up in the failed comparison and tells a missing attribute from one with
    // the wrong string type.
    if (a < 0) return "<missing>";
    const hid_t type = H5Aget_type(a);
    std::string value = "<not variable-length UTF-8>";
    if (H5Tis_variable_str(type) > 0 && H5Tget_cset(type) == H5T_CSET_UTF8) {
        char *data = nullptr;
        // For a variable-length string HDF5 allocates the text itself and returns a pointer to it.
        // It is copied into value first and then released with HDF5's own function, as HDF5 may
        // use another allocator than the program.
        H5Aread(a, type, &data);
        value = data ? data : "";
        H5free_memory(data);
    }
    H5Tclose(type);
    H5Aclose(a);
    return value;
}

// A dataset's extent and its chunks' (none: contiguous).
struct Shape {
    std::vector<hsize_t> dims, chunk;
    bool operator==(const Shape &) const = default;
};

// A dataset that does not exist gives an empty Shape. The tests use this to show that a scan
// without tags has no tags dataset.
Shape shapeOf(hid_t file, const char *name)
{
    Shape shape;
    const hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    if (set < 0) return shape;
    const hid_t space = H5Dget_space(set);
    shape.dims.resize(static_cast<std::size_t>(H5Sget_simple_extent_ndims(space)));
    H5Sget_simple_extent_dims(space, shape.dims.data(), nullptr);
    const hid_t props = H5Dget_create_plist(set);
    // Asked first because a chunk size exists only for the chunked layout. For another one chunk
    // stays empty.
    if (H5Pget_layout(props) == H5D_CHUNKED) {
        shape.chunk.resize(shape.dims.size());
        H5Pget_chunk(props, static_cast<int>(shape.chunk.size()), shape.chunk.data());
    }
    H5Pclose(props);
    H5Sclose(space);
    H5Dclose(set);
    return shape;
}

// A row per scan group, a column per channel: the group the end cut short keeps its place, its missing
// channel holding the fill values; chunks no larger than the run asked for.
TEST_F(SinkFile, Hdf5HoldsScanGroupsAndTheSettings)
{
    auto sink = makeHdf5Sink(path.string(), settings, false);
    writeTwoBlocks(*sink);
    // The sink is still alive, so the test reads what finish left, not what a destructor might
    // add.
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    // The second group has a single sample, and its empty place holds -1. A sample is a 24-bit
    // code from 0 to 0xFFFFFF, so -1 cannot be mistaken for one.
    EXPECT_EQ(readDataset<int32_t>(file, "raw", H5T_NATIVE_INT32),
              (std::vector<int32_t>{kZeroVoltsCode, 0, 0xFFFFFF, -1}));
    // The channel dataset names the columns, with one entry for each, and does not grow with the
    // samples.
    EXPECT_EQ(readDataset<uint8_t>(file, "channel", H5T_NATIVE_UINT8), (std::vector<uint8_t>{0, 1}));
    // Three samples on two channels make two rows, and the chunk has the same two. A larger one
    // would take up space for rows that never come.
    for (const char *set : {"raw", "volts"}) EXPECT_EQ(shapeOf(file, set), (Shape{{2, 2}, {2, 2}})) << set;
    EXPECT_EQ(shapeOf(file, "tags"), Shape{}) << "no tags in a scan that is not tagged";
    const auto volts = readDataset<double>(file, "volts", H5T_NATIVE_DOUBLE);
    ASSERT_EQ(volts.size(), 4u);
    EXPECT_DOUBLE_EQ(volts[1], -kZeroVoltsCode * kVoltsPerCount);
    // In volts the empty place is NaN, since any ordinary number could be taken for a measurement.
    EXPECT_TRUE(std::isnan(volts[3]));
    EXPECT_EQ(readAttribute<int>(file, "layout_version", H5T_NATIVE_INT), 2);
    EXPECT_EQ(readAttribute<double>(file, "time_offset_s", H5T_NATIVE_DOUBLE), 0.0);
    EXPECT_EQ(readAttribute<int>(file, "device_number", H5T_NATIVE_INT), 7);
    EXPECT_EQ(readAttribute<double>(file, "rate_hz", H5T_NATIVE_DOUBLE), 4000.0);
    EXPECT_EQ(readAttribute<int>(file, "channels", H5T_NATIVE_INT), 2);
    EXPECT_EQ(readAttribute<int>(file, "packets_per_read", H5T_NATIVE_INT), 4);
    EXPECT_EQ(readAttribute<double>(file, "requested_rate_hz", H5T_NATIVE_DOUBLE), 3999.0);
    EXPECT_EQ(readAttribute<uint64_t>(file, "samples", H5T_NATIVE_UINT64), 3u);
    EXPECT_EQ(readAttribute<int>(file, "device_confirmed_end", H5T_NATIVE_INT), 1);
    EXPECT_EQ(readText(file, "end"), "sample_count");
    EXPECT_EQ(readText(file, "end_detail"), "the samples asked for arrived; the device confirmed the end");
    EXPECT_EQ(readText(file, "started"), settings.started);
    EXPECT_EQ(readText(file, "device_serial"), "LAB-7");
    EXPECT_EQ(readText(file, "library_version"), "1.2.3");
    EXPECT_EQ(readText(file, "tool"), "kdusb 9.8.7");
    EXPECT_EQ(readAttribute<int>(file, "vendor_id", H5T_NATIVE_INT), DEVICE_VENDOR_ID);
    EXPECT_EQ(readAttribute<double>(file, "requested_scan_rate_hz", H5T_NATIVE_DOUBLE), 1999.5);
    EXPECT_EQ(readAttribute<double>(file, "scan_rate_hz", H5T_NATIVE_DOUBLE), 2000.0);
    EXPECT_EQ(readText(file, "compression"), "none");
    for (const auto &[set, units] : {std::pair{"raw", "counts"}, {"volts", "V"}}) {
        const hid_t d = H5Dopen2(file, set, H5P_DEFAULT);
        EXPECT_EQ(readText(d, "units"), units) << set;
        H5Dclose(d);
    }
    H5Fclose(file);
}

// The names come back in increasing alphabetical order, which the comparison with an ordered list
// further down needs. The callback is a plain C function and cannot capture anything, so the
// vector travels through the void pointer. Returning 0 continues the iteration.
std::vector<std::string> attributeNames(hid_t file)
{
    std::vector<std::string> names;
    H5Aiterate2(
        file, H5_INDEX_NAME, H5_ITER_INC, nullptr,
        [](hid_t, const char *name, const H5A_info_t *, void *list) {
            static_cast<std::vector<std::string> *>(list)->push_back(name);
            return herr_t{0};
        },
        &names);
    return names;
}

// A scan of several devices: each device's CSV carries its start on the run's clock in its header, written in
// place once the streams have started, in a field of one width; the wide layout's times count from it.
TEST_F(SinkFile, CsvOfSeveralDevicesCarriesTheDevicesStartOnTheSharedClock)
{
    // Both header texts are 11 characters long: a larger whole part takes its room from the
    // decimals. That lets the value be written over a placeholder without moving what follows. The
    // time column keeps its nine decimals, so 12.5 is spelled differently in the two places.
    for (const auto &[offset, text, firstRow] :
         {std::tuple{0.0021, "0.002100000", "0.002100000,"}, {12.5, "12.50000000", "12.500000000,"}}) {
        // The previous pass left its file, and this sink is created without leave to replace one.
        std::filesystem::remove(path);
        // A copy, so that the fixture's settings stay those of a single device for the last part
        // of the test.
        ScanSettings shared = settings;
        shared.sharedClock = true;
        shared.layout = "wide";
        auto sink = makeCsvSink(path.string(), shared, false);
        // Set after the sink is created and before the first write, because the wide rows contain
        // the offset: group 0 starts at the offset and not at 0.
        sink->setTimeOffset(offset);
        writeTwoBlocks(*sink);
        std::ifstream in(path);
        std::stringstream file;
        file << in.rdbuf();
        EXPECT_THAT(file.str(), testing::HasSubstr("# layout: wide\n# time_offset_s: " + std::string(text) + "\n"));
        EXPECT_THAT(file.str(), testing::HasSubstr("time,ch0,ch1\n" + std::string(firstRow))) << offset;
    }
    ScanSettings one = settings;
    // Replaces the file of the loop's last pass, hence true. That pass's sink is gone by now and
    // no longer holds the path.
    auto sink = makeCsvSink(path.string(), one, true);
    writeTwoBlocks(*sink);
    std::ifstream in(path);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str().find("time_offset_s"), std::string::npos) << "a file of one device has no offset";
}

std::vector<std::string> textArray(hid_t owner, const char *name)
{
    const hid_t a = H5Aopen(owner, name, H5P_DEFAULT);
    const hid_t space = H5Aget_space(a);
    std::vector<char *> texts(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    // The memory type has to describe what the vector receives: pointers to variable-length UTF-8
    // strings.
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    std::vector<std::string> out;
    if (H5Aread(a, type, texts.data()) >= 0)
        for (const char *t : texts) out.emplace_back(t ? t : "");
    // Frees the strings that HDF5 allocated for the read. It needs the type and the space to find
    // them, so it runs before those are closed and after the texts have been copied.
    H5Dvlen_reclaim(type, space, H5P_DEFAULT, texts.data());
    H5Tclose(type);
    H5Sclose(space);
    H5Aclose(a);
    return out;
}

// The HDF5 file of several devices: a group each, written from a thread of each device's own, the root naming
// the groups; each group holds what a file of one device holds, its start on the shared clock, its own end.
TEST_F(SinkFile, Hdf5OfSeveralDevicesHasAGroupEachWrittenFromThreadsOfTheirOwn)
{
    ScanSettings second = settings;
    second.device = 9;
    second.serial = "LAB-9";
    second.sharedClock = settings.sharedClock = true;
    // Names and settings go together by position, and the sinks come back in the same order.
    auto sinks = makeHdf5RunSinks(path.string(), {"device7", "device9"}, {settings, second}, false);
    ASSERT_EQ(sinks.size(), 2u);
    sinks[0]->setTimeOffset(0.0);
    sinks[1]->setTimeOffset(0.25);
    constexpr int kBlocks = 400;
    // Block i holds one whole group, base + 2i and base + 2i + 1, at sample 2i. The bases 0 and
    // 1000000 lie far apart, so a sample that ended up in the other device's group would be seen
    // at once.
    auto feed = [&](SampleSink &sink, int32_t base) {
        for (int32_t i = 0; i < kBlocks; ++i)
            sink.write(counting({base + 2 * i, base + 2 * i + 1}, 2, false).block(static_cast<uint64_t>(2 * i)));
    };
    // Both sinks write to one file at the same time, so whatever they share in it must be guarded
    // inside the sinks. The threads are joined before finish, which runs on the test's own thread.
    std::thread a([&] { feed(*sinks[0], 0); });
    std::thread b([&] { feed(*sinks[1], 1000000); });
    a.join();
    b.join();
    // The second device finishes first. The file must stay open and usable for the first one, and
    // is closed only by the finish that comes last.
    sinks[1]->finish({2 * kBlocks, "device_gone", "the device was disconnected", false});
    sinks[0]->finish({2 * kBlocks, "requested",
                      "stopped because device9 ended early (device_gone); the device confirmed the end", true});
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0) << "closed whole once the last device finished";
    EXPECT_EQ(textArray(file, "devices"), (std::vector<std::string>{"device7", "device9"}));
    EXPECT_EQ(readAttribute<int>(file, "layout_version", H5T_NATIVE_INT), 2);
    // The root holds nothing but the list of groups and the layout's version. The settings, the
    // start and the end belong to each device's group.
    EXPECT_EQ(attributeNames(file), (std::vector<std::string>{"devices", "layout_version"}));
    struct Group {
        const char *name;
        int number;
        int32_t base;
        double offset;
        const char *end;
    };
    for (const Group g : {Group{"device7", 7, 0, 0.0, "requested"}, {"device9", 9, 1000000, 0.25, "device_gone"}}) {
        const hid_t group = H5Gopen2(file, g.name, H5P_DEFAULT);
        ASSERT_GE(group, 0) << g.name;
        std::vector<int32_t> expected(2 * kBlocks);
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = g.base + static_cast<int32_t>(i);
        EXPECT_EQ(readDataset<int32_t>(group, "raw", H5T_NATIVE_INT32), expected) << g.name;
        EXPECT_EQ(shapeOf(group, "volts").dims, (std::vector<hsize_t>{kBlocks, 2})) << g.name;
        EXPECT_EQ(readAttribute<int>(group, "device_number", H5T_NATIVE_INT), g.number);
        EXPECT_EQ(readAttribute<double>(group, "time_offset_s", H5T_NATIVE_DOUBLE), g.offset);
        EXPECT_EQ(readAttribute<int>(group, "layout_version", H5T_NATIVE_INT), 2);
        EXPECT_EQ(readText(group, "end"), g.end);
        EXPECT_EQ(readAttribute<uint64_t>(group, "samples", H5T_NATIVE_UINT64), 2u * kBlocks);
        H5Gclose(group);
    }
    H5Fclose(file);
}

// The names of a run's devices and files: by number, the place added to a number met again; a CSV file's name
// takes the device's before its extension.
TEST(RunNames, ByNumberAndPlaceAndBeforeTheExtension)
{
    // The first and the third device share the number 1 and differ in bus and address. The first
    // keeps its short name, and the later one gets bus and address added, which keeps the names of
    // files and groups distinct.
    const std::vector<kdhost::DeviceInfo> devices{
        {1, 1, 2, "", "A", ""}, {2, 1, 3, "", "B", ""}, {1, 2, 7, "", "C", ""}};
    EXPECT_EQ(runNames(devices), (std::vector<std::string>{"device1", "device2", "device1-2-7"}));
    // The name goes before the last extension, whose case is kept. A dot in a directory's name is
    // no extension, and neither is the leading dot of .csv, so there the name goes at the end.
    for (const auto &[out, path] : {std::pair{"run.csv", "run-device1.csv"},
                                    {"dir.v2/run.CSV", "dir.v2/run-device1.CSV"},
                                    {"dir.v2/run", "dir.v2/run-device1"},
                                    {"run", "run-device1"},
                                    {"a.b.csv", "a.b-device1.csv"},
                                    {"dir/.csv", "dir/.csv-device1"}})
        EXPECT_EQ(devicePath(out, "device1"), path) << out;
}

// The two formats share one set of keys: the CSV's header keys are HDF5 attributes, and the attributes beyond
// them are the end (in the CSV's trailing line) and the compression (HDF5's alone).
TEST_F(SinkFile, CsvAndHdf5ShareTheirMetadataKeys)
{
    // The sink is a temporary and is destroyed at the end of this statement. It thereby lets go of
    // the path, which the HDF5 sink below replaces.
    writeTwoBlocks(*makeCsvSink(path.string(), settings, false));
    std::set<std::string> csvKeys;
    {
        std::ifstream in(path);
        // Stops at the first line that does not begin with "# ", which is the line of column
        // names. The closing line with the end comes after the samples and is not read as a key.
        for (std::string line; std::getline(in, line) && line.starts_with("# ");)
            csvKeys.insert(line.substr(2, line.find(": ") - 2));
    }
    writeTwoBlocks(*makeHdf5Sink(path.string(), settings, true));
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const std::vector<std::string> names = attributeNames(file);
    H5Fclose(file);
    std::set<std::string> hdf5Keys(names.begin(), names.end());
    for (const char *own :
         {"end", "end_detail", "samples", "device_confirmed_end", "compression", "layout_version", "time_offset_s"})
        EXPECT_EQ(hdf5Keys.erase(own), 1u) << own;
    for (const char *own : {"units", "layout"})  // the CSV's columns: HDF5 has units on each dataset
        EXPECT_EQ(csvKeys.erase(own), 1u) << own;
    EXPECT_EQ(csvKeys, hdf5Keys);
    EXPECT_TRUE(csvKeys.contains("library_version") && csvKeys.contains("vendor_id"));
}

// Chunks compressed with gzip read back as written; lzf is used only where the library has its filter.
TEST_F(SinkFile, Hdf5CompressesItsChunksWhenAsked)
{
    settings.compression = "gzip";
    writeTwoBlocks(*makeHdf5Sink(path.string(), settings, false));
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_EQ(readDataset<int32_t>(file, "raw", H5T_NATIVE_INT32),
              (std::vector<int32_t>{kZeroVoltsCode, 0, 0xFFFFFF, -1}));
    for (const char *name : {"raw", "volts"}) {
        const hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
        const hid_t props = H5Dget_create_plist(set);
        // The order matters: shuffle puts bytes of equal weight next to each other, and deflate
        // then finds longer repeats in them. The other way round it would shuffle data that is
        // already compressed.
        ASSERT_EQ(H5Pget_nfilters(props), 2) << name;
        unsigned flags = 0;
        std::size_t n = 0;
        EXPECT_EQ(H5Pget_filter2(props, 0, &flags, &n, nullptr, 0, nullptr, nullptr), H5Z_FILTER_SHUFFLE) << name;
        // n goes in as the room for the filter's parameters and comes back as their number. As no
        // buffer is passed, it has to be 0 again before the second call.
        n = 0;
        EXPECT_EQ(H5Pget_filter2(props, 1, &flags, &n, nullptr, 0, nullptr, nullptr), H5Z_FILTER_DEFLATE) << name;
        H5Pclose(props);
        H5Dclose(set);
    }
    EXPECT_EQ(readText(file, "compression"), "gzip");
    H5Fclose(file);
    EXPECT_TRUE(hdf5HasFilter("gzip"));
    // Whether this filter exists depends on the HDF5 installation the test runs with, so the
    // expected answer is asked of the library and not fixed.
    EXPECT_EQ(hdf5HasFilter("lzf"), H5Zfilter_avail(32000) > 0);
    EXPECT_FALSE(hdf5HasFilter("zip"));
}

// A file whose scan never finished (the process killed) says so, and holds whole scan groups only.
TEST_F(SinkFile, Hdf5IsMarkedIncompleteUntilTheEndIsWritten)
{
    {
        // The sink is destroyed without finish, which stands in for the scan that never ended. The
        // third sample, 5, begins a group that stays incomplete and is left out, although finish
        // would have stored it with a filled place.
        auto sink = makeHdf5Sink(path.string(), settings, false);
        Samples a{{kZeroVoltsCode, 0, 5}, {0, 1, 0}};
        sink->write(a.block(0));
    }
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_EQ(readDataset<int32_t>(file, "raw", H5T_NATIVE_INT32), (std::vector<int32_t>{kZeroVoltsCode, 0}));
    EXPECT_EQ(readText(file, "end"), "incomplete");
    // The number of samples is entered by finish. Until then it stays 0, even though the file
    // already holds a whole group.
    EXPECT_EQ(readAttribute<uint64_t>(file, "samples", H5T_NATIVE_UINT64), 0u);
    H5Fclose(file);
}

// A tagged scan keeps the device's tag of each sample, shaped as its samples; a group across blocks is whole.
TEST_F(SinkFile, Hdf5KeepsTheTagsOfATaggedScan)
{
    settings.tagged = true;
    settings.channels = 3;
    settings.requestedSamples = 0;  // until stopped: chunks of at least 4 KiB of volts
    auto sink = makeHdf5Sink(path.string(), settings, false);
    // Seven samples on three channels in blocks of four and three: the second group begins in the
    // first block and ends in the second. The result is three rows, with the last two places
    // empty.
    Samples a{{1, 2, 3, 4}, {0, 1, 2, 0}};
    Samples b{{5, 6, 7}, {1, 2, 0}};
    sink->write(a.block(0));
    sink->write(b.block(4));
    sink->finish({7, "requested", "stopped on request; the device confirmed the end", true});
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_EQ(readDataset<int32_t>(file, "raw", H5T_NATIVE_INT32), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, -1, -1}));
    // 255 marks an empty place among the tags, where the samples have -1. It cannot be a channel.
    EXPECT_EQ(readDataset<uint8_t>(file, "tags", H5T_NATIVE_UINT8),
              (std::vector<uint8_t>{0, 1, 2, 0, 1, 2, 0, 255, 255}));
    // At 2000 groups a second the chunk has 2000 rows, far more than the three rows stored,
    // because the length of an open-ended scan is not known when the file is created.
    const Shape grouped{{3, 3}, {kdhost::fileChunkRows(settings.scanRate, 3, 0), 3}};
    for (const char *set : {"raw", "volts", "tags"}) EXPECT_EQ(shapeOf(file, set), grouped) << set;
    EXPECT_EQ(grouped.chunk[0], 2000u) << "a second of the scan";
    EXPECT_EQ(readAttribute<uint64_t>(file, "samples", H5T_NATIVE_UINT64), 7u);
    H5Fclose(file);
}

// A request of 1000 Hz gives 307200/307 Hz (as the library computes it, 1/(307/307200)): both files give it
// back exactly, where six digits would give 1000.65.
TEST_F(SinkFile, TheRatesReadBackExactly)
{
    settings.requestedRate = 1000.0;
    settings.rate = 1.0 / (307 / 307200.0);
    {
        auto sink = makeCsvSink(path.string(), settings, false);
        writeTwoBlocks(*sink);
    }
    std::ifstream in(path);
    std::map<std::string, std::string> header;
    for (std::string line; std::getline(in, line) && line.starts_with("# ");)
        header[line.substr(2, line.find(": ") - 2)] = line.substr(line.find(": ") + 2);
    // Compared for equality, without a tolerance. strtod returns the double nearest to the text,
    // so the header must carry enough digits to single out one double; 17 significant digits
    // always suffice.
    EXPECT_EQ(std::strtod(header["rate_hz"].c_str(), nullptr), settings.rate) << header["rate_hz"];
    EXPECT_EQ(std::strtod(header["requested_rate_hz"].c_str(), nullptr), 1000.0);

    writeTwoBlocks(*makeHdf5Sink(path.string(), settings, true));
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_EQ(readAttribute<double>(file, "rate_hz", H5T_NATIVE_DOUBLE), settings.rate);
    H5Fclose(file);
}

// Blocks of 20000 samples until the sink reports its failure (at most 1000: 20 M samples).
int writeUntilFailure(SampleSink &sink)
{
    // Returns how many blocks had been handed over when the failure was first seen, or -1 when
    // none was seen. failure() is asked before each write, so a block that fails is followed by no
    // other.
    Samples block{std::vector<int32_t>(20000, kZeroVoltsCode), std::vector<uint8_t>(20000, 0)};
    for (int i = 0; i < 1000; ++i) {
        if (!sink.failure().empty()) return i;
        sink.write(block.block(static_cast<uint64_t>(i) * 20000));
    }
    return -1;
}

// An output that takes nothing fails when it is created, before any scan.
TEST_F(SinkFile, AFullDiskFailsAtCreation)
{
    using Make = decltype(&makeCsvSink);
    // Writing to /dev/full fails with "No space left on device". The CSV sink must therefore push
    // its header out while it is being created; a header left in a buffer would hide the error
    // until the scan is running. The messages differ because HDF5 fails while creating its file.
    for (const auto &[make, says] :
         {std::pair<Make, const char *>{makeCsvSink, "writing /dev/full failed: No space left on device"},
          {makeHdf5Sink, "cannot create /dev/full as an HDF5 file: No space left on device"}}) {
        try {
            make("/dev/full", settings, false);
            ADD_FAILURE() << "created";
        } catch (const Failure &e) {
            EXPECT_EQ(std::string(e.what()), says);
        }
    }
}

// In the death test's child (the limit and HDF5's state stay there): a file
// size limit that the file reaches while samples are written. The failure
// shows at once, with its reason, so that the scan can stop; HDF5's failed
// close crashed at exit, and now the HDF5 file ends whole with what it holds.
[[noreturn]] void writePastAFileSizeLimit(decltype(&makeCsvSink) make, const std::string &path,
                                          const ScanSettings &settings, rlim_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);  // as kdusb does: the write fails with EFBIG
    const rlimit limit{bytes, bytes};
    // Set before the sink is created, so all that the sink writes counts towards the limit.
    setrlimit(RLIMIT_FSIZE, &limit);
    auto sink = make(path, settings, true);
    const int blocks = writeUntilFailure(*sink);
    // The text goes to standard error, where the parent's EXPECT_EXIT matches it. The same holds
    // for the line after finish, which must fail as well and not hide the earlier error.
    std::fprintf(stderr, "after %d blocks: %s\n", blocks, sink->failure().c_str());
    try {
        sink->finish({uint64_t(blocks) * 20000, "write_failed", "the disk is full", true});
    } catch (const Failure &e) {
        std::fprintf(stderr, "finish: %s\n", e.what());
    }
    // std::exit does not destroy local objects, so the sink is destroyed by hand. Otherwise its
    // own closing steps would not be part of the test.
    sink.reset();
    // The limit must strike after at least one block. A result of 0, or -1 for no failure at all,
    // ends with code 3 and fails the test.
    std::exit(blocks > 0 ? 0 : 3);  // HDF5's own clean-up, if any, runs at exit
}

TEST_F(SinkFile, AFileSizeLimitStopsTheWritesAtOnceAndExitsCleanly)
{
    // In this style the child starts the test program anew instead of going on from a fork, so it
    // does not inherit what earlier tests left in HDF5 or in threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        decltype(&makeCsvSink) make;
        rlim_t limit;  // HDF5 keeps room for its close ahead
    };
    // A CSV line here has at least 22 characters, so one block of 20000 lines is more than 440000
    // bytes and passes the limit of 300000. The HDF5 case has to come last, because both use one
    // path and the checks after the loop open it as HDF5.
    for (const Case c : {Case{makeCsvSink, 300000}, Case{makeHdf5Sink, 12000000}})
        EXPECT_EXIT(writePastAFileSizeLimit(c.make, path.string(), settings, c.limit), testing::ExitedWithCode(0),
                    "after [0-9]+ blocks: writing .* failed: File too large\nfinish: writing .* failed: File too "
                    "large\n");
    // The HDF5 file is whole: its samples, its end, and no room kept past its end.
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const auto raw = readDataset<int32_t>(file, "raw", H5T_NATIVE_INT32);
    EXPECT_GT(raw.size(), 0u);
    // Compared with what is stored, not with the count handed to finish: the number in the file
    // must be true of the file even when the last writes failed.
    EXPECT_EQ(readAttribute<uint64_t>(file, "samples", H5T_NATIVE_UINT64), raw.size());
    EXPECT_EQ(readText(file, "end"), "write_failed");
    H5Fclose(file);
    EXPECT_LT(std::filesystem::file_size(path), 12000000u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. Space reserved ahead for the close would show as far
    // more allocated than the file's size, and the 64 KiB allow for the file system's own
    // rounding.
    EXPECT_LE(st.st_blocks * 512, st.st_size + 65536) << "room left reserved";
}

}  // namespace
