// SPDX-License-Identifier: MIT
// Rate codes and the achievable rate, bit for bit, without a device.
#include <KD_USB2.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>

namespace {

uint64_t bits(double d)
{
    return std::bit_cast<uint64_t>(d);
}

struct Row {
    double request;
    uint8_t bLow, bMid, bHigh;
    double returned;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << std::setprecision(17) << r.request;
}

class RateCodes : public ::testing::TestWithParam<Row> {};

TEST_P(RateCodes, GivesTheCodesAndTheReturnedRateBitForBit)
{
    const Row &row = GetParam();
    unsigned char bLow = 0x5A, bMid = 0x5A, bHigh = 0x5A;
    double rate = row.request;
    EXPECT_EQ(calcRateCodes(&bLow, &bMid, &bHigh, 0xBEEF, &rate), 1);
    EXPECT_EQ(bLow, row.bLow);
    EXPECT_EQ(bMid, row.bMid);
    EXPECT_EQ(bHigh, row.bHigh);
    EXPECT_EQ(bits(rate), bits(row.returned)) << rate << " instead of " << row.returned;
    EXPECT_EQ(bits(dblActualRate), bits(row.returned));
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Requests, RateCodes,
    ::testing::Values(
        // the worked values
        Row{100, 0xFF, 0x8B, 0x00, 100}, Row{100.0000005, 0xFF, 0x8B, 0x00, 100.0000005},
        Row{1000, 0x32, 0x81, 0x00, 1000.6514657980455}, Row{500, 0x65, 0x82, 0x00, 500.32573289902274},
        Row{37.5, 0xFF, 0x9F, 0x00, 37.5}, Row{37, 0x6E, 0x80, 0x00, 2767.5675675675675},
        Row{204800, 0x01, 0x80, 0x00, 153600}, Row{204801, 0x00, 0x80, 0x00, 307200},
        Row{307200, 0x00, 0x80, 0x00, 307200}, Row{0, 0x00, 0x80, 0x00, 307200},
        Row{-1000, 0xCD, 0x9E, 0x00, 38.95511032208978},
        // achievable requests come back unchanged
        Row{50, 0xFF, 0x97, 0x00, 50}, Row{153600, 0x01, 0x80, 0x00, 153600},
        // the 1e-6 tolerance, on both sides
        Row{100 + 0.9e-6, 0xFF, 0x8B, 0x00, 100 + 0.9e-6}, Row{100 - 0.9e-6, 0xFF, 0x8B, 0x00, 100 - 0.9e-6},
        Row{100 + 1.1e-6, 0xFF, 0x8B, 0x00, 100}, Row{100 - 1.1e-6, 0xFF, 0x8B, 0x00, 100},
        // above the top rate
        Row{1e6, 0x00, 0x80, 0x00, 307200}, Row{1e300, 0x00, 0x80, 0x00, 307200},
        // at or below 307200 / 8192.5 only the low 13 divider bits reach the device
        Row{37.4978, 0xFF, 0x9F, 0x00, 37.5}, Row{37.4977, 0x00, 0x80, 0x00, 307200}, Row{30, 0xFF, 0x87, 0x00, 150},
        Row{10, 0xFF, 0x97, 0x00, 50}, Row{1, 0xFF, 0x8F, 0x00, 75},
        // dividers outside 32 bits, infinities, denormals: divider 0
        Row{307200.0 / 2147483000.0, 0x77, 0x9D, 0x00, 40.72110286320254},
        Row{307200.0 / 2147484000.0, 0x00, 0x80, 0x00, 307200}, Row{1e-4, 0x00, 0x80, 0x00, 307200},
        Row{-1e-4, 0x00, 0x80, 0x00, 307200}, Row{-1e-300, 0x00, 0x80, 0x00, 307200},
        Row{std::numeric_limits<double>::denorm_min(), 0x00, 0x80, 0x00, 307200}, Row{kInf, 0x00, 0x80, 0x00, 307200},
        Row{-kInf, 0x00, 0x80, 0x00, 307200}));

TEST(RateCodes, NanGivesDividerZeroAndComesBackItself)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    unsigned char bLow = 1, bMid = 1, bHigh = 1;
    double rate = nan;
    EXPECT_EQ(calcRateCodes(&bLow, &bMid, &bHigh, 0, &rate), 1);
    EXPECT_EQ(bLow, 0x00);
    EXPECT_EQ(bMid, 0x80);
    EXPECT_EQ(bHigh, 0x00);
    EXPECT_EQ(bits(rate), bits(nan));
    EXPECT_EQ(bits(dblActualRate), bits(nan));
}

// Null out-pointers are skipped, as elsewhere: the rate still comes back, and
// a null rate computes nothing (UBSan watches the dereferences).
TEST(RateCodes, NullPointersAreSkipped)
{
    double rate = 1000;
    EXPECT_EQ(calcRateCodes(nullptr, nullptr, nullptr, 0, &rate), 1);
    EXPECT_EQ(bits(rate), bits(1000.6514657980455));
    unsigned char bLow = 0xEE, bMid = 0xEE, bHigh = 0xEE;
    dblActualRate = 5.0;
    EXPECT_EQ(calcRateCodes(&bLow, &bMid, &bHigh, 0, nullptr), 1);
    EXPECT_EQ(bLow, 0xEE);
    EXPECT_EQ(bMid, 0xEE);
    EXPECT_EQ(bHigh, 0xEE);
    EXPECT_EQ(dblActualRate, 5.0);
}

// Every divider: a request a quarter period away from it selects it, and the
// returned rate is the reciprocal of the period (d / 307200), not 307200 / d.
TEST(RateCodes, EveryDividerReturnsTheReciprocalOfItsPeriod)
{
    int plainQuotientDiffers = 0;
    for (int d = 1; d <= 8192; ++d) {
        unsigned char bLow = 0, bMid = 0, bHigh = 1;
        double rate = 307200.0 / (d + 0.25);
        calcRateCodes(&bLow, &bMid, &bHigh, 0, &rate);
        ASSERT_EQ(((bMid & 0x1F) << 8 | bLow) + 1, d);
        ASSERT_EQ(bMid & 0xE0, 0x80);  // bit 7 set, bits 5 and 6 clear
        ASSERT_EQ(bHigh, 0);
        const double period = d / 307200.0;
        ASSERT_EQ(bits(rate), bits(1.0 / period)) << "d = " << d;
        plainQuotientDiffers += bits(rate) != bits(307200.0 / d);
    }
    EXPECT_GT(plainQuotientDiffers, 1000);  // the order of operations shows
}

TEST(GetCalculatedRate, WorksWithoutADevice)
{
    double rate = 1000;
    EXPECT_EQ(EX_GetCalculatedRate(3, &rate), 1);
    EXPECT_EQ(bits(rate), bits(1000.6514657980455));
    EXPECT_EQ(bits(dblActualRate), bits(1000.6514657980455));
    EXPECT_EQ(fSignedOn, 0);
    EXPECT_EQ(hDevice_global, nullptr);
    EXPECT_EQ(dblDevActualRate, 0.0);  // only a rate change sets it

    rate = 100.0000005;
    EXPECT_EQ(EX_GetCalculatedRate(3, &rate), 1);
    EXPECT_EQ(bits(rate), bits(100.0000005));
}

}  // namespace
