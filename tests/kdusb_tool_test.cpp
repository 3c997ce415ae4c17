// kdusb's own logic, without a device: the packets-per-read rule, the reading
// of a scan's end from the library's flags, the counter check, the statistics
// and the two file formats.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "failure.h"
#include "operations.h"
#include "read_sizing.h"
#include "sample_sink.h"
#include "scan_checks.h"
#include "scan_end.h"

namespace {

using namespace kdusb;

// ---- packets per read -------------------------------------------------------

double ringSeconds(int packets, double rate, bool tagged)
{
    return 10.0 * packets * samplesPerPacket(tagged) / rate;
}

TEST(ReadSizing, TheLargestAllowedCountIsTheLastBelowTheFourSecondBound)
{
    for (bool tagged : {false, true}) {
        for (double rate = kMinRateHz; rate <= kMaxRateHz; rate *= 1.37) {
            const int max = maxPacketsPerRead(rate, tagged);
            SCOPED_TRACE(testing::Message() << "rate " << rate << " tagged " << tagged);
            EXPECT_LT(ringSeconds(max, rate, tagged), 4.0);
            EXPECT_TRUE(refusePacketsPerRead(max, rate, tagged).empty());
            if (max < kMaxPacketsPerRead) {
                EXPECT_GE(ringSeconds(max + 1, rate, tagged), 4.0);
                EXPECT_FALSE(refusePacketsPerRead(max + 1, rate, tagged).empty());
            }
        }
    }
}

TEST(ReadSizing, DerivedCountAimsAtTenMillisecondsWithinTheBounds)
{
    struct Case {
        double rate;
        bool tagged;
        int packets;
    };
    const Case cases[] = {
        {kMinRateHz, false, 1}, {kMinRateHz, true, 1},    {1000, false, 1},
        {4000, false, 4},       {10000, false, 10},       {10000, true, 13},
        {100000, false, 100},   {kMaxRateHz, false, 255}, {kMaxRateHz, true, 255},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(derivePacketsPerRead(c.rate, c.tagged), c.packets) << c.rate << (c.tagged ? " tagged" : "");
        EXPECT_TRUE(refusePacketsPerRead(c.packets, c.rate, c.tagged).empty());
    }
}

TEST(ReadSizing, RefusalsNameTheValueAndTheLimit)
{
    EXPECT_NE(refusePacketsPerRead(0, 1000, false).find("outside 1 to 255"), std::string::npos);
    EXPECT_NE(refusePacketsPerRead(256, kMaxRateHz, false).find("outside 1 to 255"), std::string::npos);
    const std::string tooMany = refusePacketsPerRead(40, 1000, false);
    EXPECT_NE(tooMany.find("4.00 s"), std::string::npos) << tooMany;
    EXPECT_NE(tooMany.find("at most 39"), std::string::npos) << tooMany;
}

// ---- how a scan ended ---------------------------------------------------------

TEST(ScanEndFlags, EachKindOfEndIsToldApart)
{
    struct Case {
        const char *name;
        EndFlags flags;
        ScanEnd end;
    };
    EndFlags normal;
    normal.scanStarted = 1;
    normal.stopRequested = true;
    normal.gotEndEcho = true;
    auto with = [&](auto change) {
        EndFlags f = normal;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"stop request", normal, ScanEnd::requested},
        {"stop request, no echo", with([](EndFlags &f) { f.gotEndEcho = false; }), ScanEnd::requested},
        {"ended unasked", with([](EndFlags &f) { f.stopRequested = false; }), ScanEnd::deviceOverflow},
        {"host ring", with([](EndFlags &f) { f.localBufferWrap = true; }), ScanEnd::localOverflow},
        {"read time", with([](EndFlags &f) { f.readTimeBroken = f.localBufferWrap = true; }), ScanEnd::readTimeLimit},
        {"usb error", with([](EndFlags &f) { f.failedResult = f.badScanEnd = true, f.scanStarted = 0; }),
         ScanEnd::usbError},
        {"start failed", with([](EndFlags &f) { f.failedResult = true, f.scanStarted = 0, f.retCode = -7; }),
         ScanEnd::startFailed},
        {"old bad end, new start failed",
         with([](EndFlags &f) { f.failedResult = f.badScanEnd = true, f.scanStarted = 1; }), ScanEnd::startFailed},
    };
    for (const Case &c : cases) EXPECT_EQ(classifyEnd(c.flags), c.end) << c.name;
}

TEST(ScanEndFlags, TextsSayWhetherTheDeviceConfirmedAndNameTheUsbStatus)
{
    EndFlags f;
    f.gotEndEcho = true;
    EXPECT_NE(endText(ScanEnd::requested, f).find("the device confirmed the end"), std::string::npos);
    f.gotEndEcho = false;
    EXPECT_NE(endText(ScanEnd::requested, f).find("did not confirm"), std::string::npos);
    f.retCode = -7;
    EXPECT_NE(endText(ScanEnd::startFailed, f).find("LIBUSB_ERROR_TIMEOUT (-7)"), std::string::npos);
}

// ---- counter check and statistics ---------------------------------------------

struct Samples {
    std::vector<int32_t> raw;
    std::vector<uint8_t> channels;
    SampleBlock block(uint64_t first = 0) const { return {first, raw, channels}; }
};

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
    const Case cases[] = {
        {"in order", {0, 1, 2, 3, 4, 5}, 0, 0, 0}, {"a gap", {0, 1, 5, 6}, 3, 0, 0},
        {"a repeat", {0, 1, 1, 2}, 0, 1, 0},       {"a changed value", {0, 1, 0x123456, 3}, 0, 0, 1},
        {"a late start", {2, 3}, 2, 0, 0},
    };
    for (const Case &c : cases) {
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
    check.add(second.block(3));
    EXPECT_TRUE(check.passed()) << check.report();

    // 2^24 samples in: the code starts again at 0.
    CounterCheck wrapped(1, false);
    std::vector<int32_t> raw(0x1000002);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<int32_t>(i & 0xFFFFFF);
    wrapped.add(counting(std::move(raw), 1).block());
    EXPECT_TRUE(wrapped.passed()) << wrapped.report();
}

TEST(CounterCheck, TaggedSamplesMustCarryTheirChannel)
{
    CounterCheck check(4, true);
    Samples s = counting({0, 1, 2, 3, 4}, 4);
    s.channels[2] = 3;
    check.add(s.block());
    EXPECT_EQ(check.changed(), 1u);
    EXPECT_NE(check.report().find("first at sample 2"), std::string::npos) << check.report();
}

TEST(CounterCheck, NothingToCheckIsNoPass)
{
    CounterCheck check(1, false);
    EXPECT_FALSE(check.passed());
}

TEST(ChannelStats, MinimumMaximumAndMeanPerChannelInVolts)
{
    ChannelStats stats;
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
    for (const char *bad : {"256", "-1", "0x", "12a", "", "0x100", "+3"})
        EXPECT_THROW(parseByte(bad, "V"), Failure) << bad;
}

// ---- the files ------------------------------------------------------------------

class SinkFile : public testing::Test {
protected:
    void SetUp() override
    {
        path = std::filesystem::temp_directory_path() /
               (std::string("kdusb_sink_") + testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { std::filesystem::remove(path); }

    void writeTwoBlocks(SampleSink &sink)
    {
        Samples a{{kZeroVoltsCode, 0}, {0, 1}};
        Samples b{{0xFFFFFF}, {0}};
        sink.write(a.block(0));
        sink.write(b.block(2));
        sink.finish({3, "stopped on request", true});
    }

    std::filesystem::path path;
    ScanSettings settings{7, 4000.0, 2, false, 4, 0xF0, 1024, 3, "2024-01-01T00:00:00+0000"};
};

TEST_F(SinkFile, CsvHasAHeaderAndOneLinePerSample)
{
    auto sink = makeCsvSink(path.string(), settings);
    writeTwoBlocks(*sink);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "sample,channel,raw,volts\n"
                          "0,0,8388608,0.0000000\n"
                          "1,1,0,-5.0000000\n"
                          "2,0,16777215,4.9999994\n");
}

TEST_F(SinkFile, CsvThatCannotBeCreatedFailsWithItsName)
{
    try {
        makeCsvSink("/nonexistent-dir/scan.csv", settings);
        FAIL() << "no failure";
    } catch (const Failure &e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/scan.csv"), std::string::npos);
    }
}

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

template <class T>
T readAttribute(hid_t file, const char *name, hid_t type)
{
    T value{};
    const hid_t a = H5Aopen(file, name, H5P_DEFAULT);
    H5Aread(a, type, &value);
    H5Aclose(a);
    return value;
}

std::string readText(hid_t file, const char *name)
{
    const hid_t a = H5Aopen(file, name, H5P_DEFAULT);
    const hid_t type = H5Aget_type(a);
    std::string value(H5Tget_size(type), '\0');
    H5Aread(a, type, value.data());
    H5Tclose(type);
    H5Aclose(a);
    return value.c_str();
}

TEST_F(SinkFile, Hdf5HoldsRawVoltsChannelsAndTheSettings)
{
    auto sink = makeHdf5Sink(path.string(), settings);
    writeTwoBlocks(*sink);
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_EQ(readDataset<int32_t>(file, "raw", H5T_NATIVE_INT32), (std::vector<int32_t>{kZeroVoltsCode, 0, 0xFFFFFF}));
    EXPECT_EQ(readDataset<uint8_t>(file, "channel", H5T_NATIVE_UINT8), (std::vector<uint8_t>{0, 1, 0}));
    const auto volts = readDataset<double>(file, "volts", H5T_NATIVE_DOUBLE);
    ASSERT_EQ(volts.size(), 3u);
    EXPECT_DOUBLE_EQ(volts[1], -kZeroVoltsCode * kVoltsPerCount);
    EXPECT_EQ(readAttribute<int>(file, "device_number", H5T_NATIVE_INT), 7);
    EXPECT_EQ(readAttribute<double>(file, "rate_hz", H5T_NATIVE_DOUBLE), 4000.0);
    EXPECT_EQ(readAttribute<int>(file, "channels", H5T_NATIVE_INT), 2);
    EXPECT_EQ(readAttribute<int>(file, "packets_per_read", H5T_NATIVE_INT), 4);
    EXPECT_EQ(readAttribute<uint64_t>(file, "samples", H5T_NATIVE_UINT64), 3u);
    EXPECT_EQ(readText(file, "end"), "stopped on request");
    EXPECT_EQ(readText(file, "started"), settings.started);
    H5Fclose(file);
}

}  // namespace
