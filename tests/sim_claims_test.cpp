// SPDX-License-Identifier: MIT
// Claims of the device's interface, as the kernel's usbfs keeps them: one
// open file holds interface 0 (claimed outright or by its first transfer),
// every other file's claim or transfer is refused, endpoint 0 stays open to
// all, and a port reset from any file goes through and takes the claim.
// Each libusb_open is an open file of its own, as on a real kernel.
#include <cstring>
#include <string>

#include "support/sim_host.h"

namespace {

using kdtest::command;

class Claims : public kdtest::SimHost {
protected:
    void SetUp() override { start(); }
    void TearDown() override
    {
        if (other_) libusb_close(other_);
        SimHost::TearDown();
    }

    // A second open file of the same device.
    libusb_device_handle *openOther()
    {
        EXPECT_EQ(libusb_open(libusb_get_device(handle_), &other_), 0);
        return other_;
    }

    static int write(libusb_device_handle *h, uint8_t code)
    {
        kdtest::Bytes c = command(code);
        c.resize(kdsim::kCommandSize);
        int done = 0;
        return libusb_bulk_transfer(h, kdsim::kEndpointOut, c.data(), static_cast<int>(c.size()), &done, 1000);
    }

    libusb_device_handle *other_ = nullptr;
};

// How the other file's calls fare while the first holds the interface, by the
// way it came to hold it.
struct HoldCase {
    const char *name;
    bool explicitClaim;  // else its first transfer claimed it
};

void PrintTo(const HoldCase &c, std::ostream *os)
{
    *os << c.name;
}

class ClaimHeld : public Claims, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(ClaimHeld, AnotherFileIsRefusedUntilTheHolderLetsGo)
{
    if (GetParam().explicitClaim) {
        ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    }
    ASSERT_EQ(write(handle_, 0x81), 0);
    libusb_device_handle *other = openOther();

    EXPECT_EQ(libusb_claim_interface(other, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(write(other, 0x81), LIBUSB_ERROR_IO) << "a refused submit is an I/O error to libusb";
    unsigned char reply[32];
    int got = 0;
    EXPECT_EQ(libusb_interrupt_transfer(other, kdsim::kEndpointIn, reply, sizeof reply, &got, 500), LIBUSB_ERROR_IO);
    EXPECT_EQ(device().commandLog().size(), 1u) << "the refused write never reached the device";
    // Endpoint 0 belongs to no interface: strings and configuration still work.
    unsigned char text[64];
    EXPECT_GT(libusb_get_string_descriptor_ascii(other, 3, text, sizeof text), 0);
    int config = 0;
    EXPECT_EQ(libusb_get_configuration(other, &config), 0);
    // The holder is served as before.
    const kdtest::Transfer t = read();
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.bytes.size(), 32u);

    if (GetParam().explicitClaim)
        ASSERT_EQ(libusb_release_interface(handle_, 0), 0);
    else
        closeHandle();
    EXPECT_EQ(libusb_claim_interface(other, 0), 0);
    EXPECT_EQ(write(other, 0x81), 0);
}

INSTANTIATE_TEST_SUITE_P(Sim, ClaimHeld,
                         ::testing::Values(HoldCase{"Explicit", true}, HoldCase{"ByItsFirstTransfer", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Claims, OnlyTheHolderMayReleaseAndInterfaceZeroIsTheOnlyOne)
{
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    EXPECT_EQ(libusb_claim_interface(handle_, 0), 0) << "claiming again is no conflict";
    EXPECT_EQ(libusb_claim_interface(handle_, 1), LIBUSB_ERROR_NOT_FOUND);
    libusb_device_handle *other = openOther();
    EXPECT_EQ(libusb_release_interface(other, 0), LIBUSB_ERROR_NOT_FOUND) << "libusb: never claimed here";
    EXPECT_EQ(libusb_claim_interface(other, 0), LIBUSB_ERROR_BUSY);
}

// A reset from a file that holds nothing goes through: the holder's pending
// read ends, the holder loses the claim, and the resetter may claim.
TEST_F(Claims, AResetFromAnotherFileTakesTheInterfaceFromItsHolder)
{
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    unsigned char buffer[32];
    libusb_transfer *read = libusb_alloc_transfer(0);
    int status = -1;
    libusb_fill_bulk_transfer(
        read, handle_, kdsim::kEndpointIn, buffer, sizeof buffer,
        [](libusb_transfer *t) { *static_cast<int *>(t->user_data) = t->status; }, &status, 0);
    ASSERT_EQ(libusb_submit_transfer(read), 0);

    libusb_device_handle *other = openOther();
    EXPECT_EQ(libusb_reset_device(other), 0);
    EXPECT_EQ(device().state().portResets, 1u);
    for (int i = 0; i < 100 && status == -1; ++i) {
        timeval tv{0, 20000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
    EXPECT_NE(status, -1) << "the holder's read ended with the reset";
    EXPECT_EQ(read->actual_length, 0);
    libusb_free_transfer(read);

    EXPECT_EQ(libusb_claim_interface(other, 0), 0);
    EXPECT_EQ(write(handle_, 0x81), LIBUSB_ERROR_IO) << "the old holder's claim is gone";
}

// libusb releases its claim around its own reset and claims again after it.
TEST_F(Claims, TheHoldersOwnResetKeepsItsClaim)
{
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    EXPECT_EQ(libusb_reset_device(handle_), 0);
    libusb_device_handle *other = openOther();
    EXPECT_EQ(libusb_claim_interface(other, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(write(handle_, 0x81), 0);
}

}  // namespace
