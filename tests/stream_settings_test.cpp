// SPDX-License-Identifier: MIT
// The one rule of a stream's settings, as KD_StreamCheckConfig gives it without
// a device: the derived packets per read and ring, the bound of ten reads
// under 4 s of data, and the refusals with the field they name.
#include <gtest/gtest.h>
#include <KD_USB2.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace {

KD_StreamConfig config(double rate, int channels, bool tagged = false)
{
    KD_StreamConfig c{};
    c.dblRate = rate;
    c.iChannels = channels;
    c.fTagged = tagged ? 1 : 0;
    return c;
}

double samplesPerPacket(bool tagged)
{
    return tagged ? 7.5 : 10.0;
}

TEST(StreamSettings, DerivesWhatTheConfigLeavesAtZero)
{
    struct Case {
        double rate;
        bool tagged;
        int packets, most;
        uint32_t ring, oneRead;
        int32_t scanCode;
    } cases[] = {
        // about 10 ms a read, at least one packet
        {37.5, false, 1, 1, 65536, 10, 0xF0},
        {1000, false, 1, 39, 65536, 10, 0xF0},
        {10000, true, 13, 255, 65536, 98, 0x8D},
        {100000, false, 100, 255, 400000, 1000, 0xF0},
        // at the top rate the read's 10 ms is cut to 255 packets; the ring holds 4 s
        {307200, false, 255, 255, 1228800, 2550, 0xF0},
        // a rate far beyond the device's (taken as given) gets a ring of 2^26 samples, no more
        {1e9, false, 255, 255, 1u << 26, 2550, 0xF0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.rate << (k.tagged ? " tagged" : ""));
        const KD_StreamConfig c = config(k.rate, 2, k.tagged);
        KD_StreamSettings s{};
        ASSERT_EQ(KD_StreamCheckConfig(&c, 0, &s), 1) << s.szReason;
        EXPECT_EQ(s.dblRate, k.rate);
        EXPECT_EQ(s.iPacketsPerRead, k.packets);
        EXPECT_EQ(s.iMostPacketsPerRead, k.most);
        EXPECT_EQ(s.uiRingSamples, k.ring);
        EXPECT_EQ(s.uiReadSamples, k.oneRead);
        EXPECT_EQ(s.iScanCode, k.scanCode);
        EXPECT_EQ(s.fTagged, k.tagged ? 1 : 0);
        EXPECT_STREQ(s.szField, "");
        EXPECT_STREQ(s.szReason, "");
    }
}

TEST(StreamSettings, TakesWhatIsGivenAndCountsWholeGroups)
{
    KD_StreamConfig c = config(0, 3);
    c.iPacketsPerRead = 4;
    c.uiRingSamples = 40;  // exactly one read
    c.ulSamples = 7;       // three groups of three
    c.uiSeconds = 2;       // 2 s at 307200/307 Hz: 667.1 groups, so 668
    c.iScanCode = 0xFA;
    c.fNoReadTimeLimit = 1;
    KD_StreamSettings s{};
    ASSERT_EQ(KD_StreamCheckConfig(&c, 307200.0 / 307, &s), 1) << s.szReason;
    EXPECT_DOUBLE_EQ(s.dblRate, 307200.0 / 307) << "dblRate 0: the device's rate";
    EXPECT_EQ(s.iPacketsPerRead, 4);
    EXPECT_EQ(s.uiRingSamples, 40u);
    EXPECT_EQ(s.ulGroups, 3u);
    EXPECT_EQ(s.ulTimeLimitGroups, 668u);
    EXPECT_EQ(s.iScanCode, 0xFA);
    EXPECT_EQ(s.fReadTimeLimit, 0);
    // A rate that gives the device's divider runs at the device's.
    c.dblRate = 1000;
    ASSERT_EQ(KD_StreamCheckConfig(&c, 307200.0 / 307, &s), 1) << s.szReason;
    EXPECT_DOUBLE_EQ(s.dblRate, 307200.0 / 307);
}

// The largest count is the last below the bound at every rate: ten reads of
// it hold less than 4 s of data, one packet more would not.
TEST(StreamSettings, TheLargestCountIsTheLastBelowTheFourSecondBound)
{
    for (const bool tagged : {false, true}) {
        for (double rate = 37.5; rate <= 307200; rate *= 1.37) {
            SCOPED_TRACE(testing::Message() << rate << (tagged ? " tagged" : ""));
            KD_StreamConfig c = config(rate, 1, tagged);
            KD_StreamSettings s{};
            ASSERT_EQ(KD_StreamCheckConfig(&c, 0, &s), 1) << s.szReason;
            const int most = s.iMostPacketsPerRead;
            EXPECT_LT(10.0 * most * samplesPerPacket(tagged) / rate, 4.0);
            EXPECT_LE(s.iPacketsPerRead, most);
            c.iPacketsPerRead = most;
            EXPECT_EQ(KD_StreamCheckConfig(&c, 0, &s), 1) << s.szReason;
            if (most == 255) continue;
            EXPECT_GE(10.0 * (most + 1) * samplesPerPacket(tagged) / rate, 4.0);
            c.iPacketsPerRead = most + 1;
            EXPECT_EQ(KD_StreamCheckConfig(&c, 0, &s), 0);
            EXPECT_STREQ(s.szField, "iPacketsPerRead");
            EXPECT_NE(std::string(s.szReason).find("(at most " + std::to_string(most) + " here)"), std::string::npos)
                << s.szReason;
        }
    }
}

// Every refusal names its field, starts with it, and fits the stream status's
// 128-byte reason whole (the longest values each field can give).
TEST(StreamSettings, RefusalsNameTheFieldAndFitTheStatusReason)
{
    struct Case {
        const char *field;
        void (*spoil)(KD_StreamConfig &);
        const char *reason;
    } cases[] = {
        {"dblRate", [](KD_StreamConfig &c) { c.dblRate = -1e300; }, "dblRate -1e+300 is not a rate in Hz"},
        {"iChannels", [](KD_StreamConfig &c) { c.iChannels = INT_MIN; }, "iChannels -2147483648 is outside 1 to 10"},
        {"iScanCode", [](KD_StreamConfig &c) { c.iScanCode = INT_MIN; },
         "iScanCode -2147483648 is not a scan code (a byte other than the command codes 0x00-0x02, 0x04, 0x06, 0x0a, "
         "0x81-0x85, 0x8a)"},
        {"iScanCode", [](KD_StreamConfig &c) { c.iScanCode = 0x85; }, "iScanCode 0x85 is not a scan code"},
        {"iScanCode", [](KD_StreamConfig &c) { c.iScanCode = 0x8F; },
         "iScanCode 0x8f gives tagged samples, and the scan is untagged"},
        {"iPacketsPerRead", [](KD_StreamConfig &c) { c.iPacketsPerRead = INT_MIN; },
         "iPacketsPerRead -2147483648 is outside 1 to 255"},
        {"iPacketsPerRead",
         [](KD_StreamConfig &c) {
             c.dblRate = 37.5;
             c.iPacketsPerRead = 255;
         },
         "iPacketsPerRead 255 is too many at 37.5 Hz: ten reads would hold 680.00 s of data, not under 4 s (at most 1 "
         "here)"},
        {"uiRingSamples",
         [](KD_StreamConfig &c) {
             c.iPacketsPerRead = 255;
             c.uiRingSamples = 2549;
         },
         "uiRingSamples 2549 is less than one read (255 packets of 10 samples: at least 2550)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reason);
        KD_StreamConfig c = config(307200, 2);
        k.spoil(c);
        KD_StreamSettings s{};
        EXPECT_EQ(KD_StreamCheckConfig(&c, 0, &s), 0);
        EXPECT_STREQ(s.szField, k.field);
        EXPECT_EQ(std::string(s.szReason).rfind(k.reason, 0), 0u) << s.szReason;
        EXPECT_LT(std::strlen(s.szReason), 127u) << "cut short: " << s.szReason;
        EXPECT_EQ(std::string(KD_LastError()), std::string("KD_StreamCheckConfig refused: ") + s.szReason);
        EXPECT_EQ(s.iPacketsPerRead, 0) << "a refusal gives no settings";
        EXPECT_EQ(KD_StreamCheckConfig(&c, 0, nullptr), 0) << "the settings may be left out";
    }
}

// A ring the machine cannot hold (over half its memory) is refused, as the
// start would refuse it, rather than granted lazily and lost mid-run.
TEST(StreamSettings, ARingBeyondHalfTheMemoryIsRefused)
{
    const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    KD_StreamConfig c = config(307200, 8, true);
    c.uiRingSamples = UINT32_MAX;  // 20 GiB of codes and tags
    KD_StreamSettings s{};
    const bool fits = 5.0 * UINT32_MAX <= memory / 2;
    EXPECT_EQ(KD_StreamCheckConfig(&c, 0, &s), fits ? 1 : 0) << s.szReason;
    if (!fits) {
        EXPECT_STREQ(s.szField, "uiRingSamples");
        EXPECT_EQ(std::string(s.szReason).rfind("uiRingSamples 4294967295 cannot be allocated: it needs 20.0 GiB", 0), 0u)
            << s.szReason;
        EXPECT_LT(std::strlen(s.szReason), 127u) << s.szReason;
    }
    c.uiRingSamples = 1u << 20;
    EXPECT_EQ(KD_StreamCheckConfig(&c, 0, &s), 1) << s.szReason;
}

TEST(StreamSettings, BadArgumentsAreRefusedWithoutAField)
{
    KD_StreamSettings s{};
    EXPECT_EQ(KD_StreamCheckConfig(nullptr, 0, &s), 0);
    EXPECT_STREQ(s.szReason, "config is null");
    EXPECT_STREQ(s.szField, "");
    const KD_StreamConfig c = config(1000, 1);
    for (const double rate : {-1.0, std::nan(""), HUGE_VAL}) {
        EXPECT_EQ(KD_StreamCheckConfig(&c, rate, &s), 0) << rate;
        EXPECT_EQ(std::string(s.szReason).rfind("deviceRate ", 0), 0u) << s.szReason;
        EXPECT_STREQ(s.szField, "");
    }
    // Unknown device rate with dblRate 0: nothing to run at.
    const KD_StreamConfig zero = config(0, 1);
    EXPECT_EQ(KD_StreamCheckConfig(&zero, 0, &s), 0);
    EXPECT_STREQ(s.szField, "dblRate");
}

}  // namespace
