// SPDX-License-Identifier: MIT
// The simulated bus as libusb enumerates it: order, identities, descriptors.
#include <cstring>
#include <string>

#include "support/sim_host.h"

namespace {

using kdsim::DeviceSpec;

struct Seen {
    uint16_t vendor, release;
    // The defaulted comparison lets whole vectors of Seen be compared, so one EXPECT_EQ covers the
    // number of devices, their order and their identities.
    bool operator==(const Seen &) const = default;
};

std::vector<Seen> enumerate(libusb_context *ctx)
{
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    std::vector<Seen> seen;
    // On an error n is negative, the loop does not run and the result is empty, which differs from
    // every layout tested here.
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        seen.push_back({d.idVendor, d.bcdDevice});
    }
    // The 1 also drops the reference held on each listed device. That is fine because the
    // identities have been copied out by now.
    libusb_free_device_list(list, 1);
    return seen;
}

DeviceSpec other(uint16_t number)
{
    DeviceSpec d = kdsim::foreignDevice();
    d.number = number;
    return d;
}

struct Layout {
    const char *name;
    std::vector<DeviceSpec> devices;
};

void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}

class Enumeration : public ::testing::TestWithParam<Layout> {};

TEST_P(Enumeration, ListsDevicesInBusOrderWithTheirIdentity)
{
    const auto &layout = GetParam().devices;
    // The bus is made before libusb_init and, as a local, destroyed after libusb_exit, so it
    // outlives the context that lists it.
    kdsim::Bus bus(layout);
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    std::vector<Seen> expected;
    // The device number is expected back as bcdDevice, which is how devices of the same vendor are
    // told apart.
    for (const auto &d : layout)
        expected.push_back({d.foreign ? kdsim::kForeignVendorId : kdsim::kFamilyVendorId, d.number});
    EXPECT_EQ(enumerate(ctx), expected);
    libusb_exit(ctx);
}

// Every third device, starting with the second, is of the other vendor. With n = 12 these are
// indexes 1, 4, 7 and 10, numbered 101, 104, 107 and 110; the family devices get index + 1, so no
// number occurs twice.
std::vector<DeviceSpec> manyAlternating(std::size_t n)
{
    std::vector<DeviceSpec> v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(i % 3 == 1 ? other(static_cast<uint16_t>(100 + i))
                               : kdsim::familyDevice(static_cast<uint16_t>(i + 1)));
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Enumeration,
    ::testing::Values(Layout{"One", {kdsim::familyDevice(1)}},
                      Layout{"TwoOfTheFamily", {kdsim::familyDevice(1), kdsim::familyDevice(2)}},
                      Layout{"OtherVendorBetween", {kdsim::familyDevice(3), other(1), kdsim::familyDevice(5)}},
                      Layout{"OtherVendorsFirst", {other(7), other(8), kdsim::familyDevice(0x0102)}},
                      Layout{"TwelveMixed", manyAlternating(12)}),
    [](const auto &info) { return std::string(info.param.name); });

class Descriptors : public kdtest::SimHost {};

TEST_F(Descriptors, FamilyDeviceHasBulkOutAndInterruptInEndpoints)
{
    start({kdsim::familyDevice(0x0102)});
    libusb_device *dev = libusb_get_device(handle_);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
    EXPECT_EQ(d.bcdUSB, 0x0200);
    EXPECT_EQ(d.idProduct, kdsim::kFamilyProductId);
    EXPECT_EQ(d.bNumConfigurations, 1);

    libusb_config_descriptor *cfg = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(dev, &cfg), 0);
    ASSERT_EQ(cfg->bNumInterfaces, 1);
    const libusb_interface_descriptor &alt = cfg->interface[0].altsetting[0];
    // This has to stop the test on a mismatch, since the lines below index both endpoints.
    ASSERT_EQ(alt.bNumEndpoints, 2);
    EXPECT_EQ(alt.endpoint[0].bEndpointAddress, kdsim::kEndpointOut);
    // The lowest two bits of bmAttributes hold the transfer type; the mask leaves out the rest.
    EXPECT_EQ(alt.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
    EXPECT_EQ(alt.endpoint[1].bEndpointAddress, kdsim::kEndpointIn);
    EXPECT_EQ(alt.endpoint[1].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_INTERRUPT);
    // alt points into cfg and must not be used after this.
    libusb_free_config_descriptor(cfg);

    // Strings come through control transfers on endpoint 0.
    unsigned char text[128];
    ASSERT_GT(libusb_get_string_descriptor_ascii(handle_, d.iProduct, text, sizeof text), 0);
    EXPECT_NE(std::strstr(reinterpret_cast<char *>(text), "KD-USB2"), nullptr);
    ASSERT_GT(libusb_get_string_descriptor_ascii(handle_, d.iSerialNumber, text, sizeof text), 0);
    // The number is written in decimal: 0x0102 is 258.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(text)), "KD258") << "KD and the number unless given";
    // An unknown descriptor stalls, as on hardware.
    EXPECT_EQ(libusb_get_descriptor(handle_, LIBUSB_DT_BOS, 0, text, sizeof text), LIBUSB_ERROR_PIPE);
}

TEST_F(Descriptors, ClaimAndConfigurationRequestsSucceed)
{
    start();
    EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);
    // The claim is given back before the configuration is set, because libusb can report busy for
    // a configuration change while an interface is claimed.
    EXPECT_EQ(libusb_release_interface(handle_, 0), 0);
    EXPECT_EQ(libusb_set_configuration(handle_, 1), 0);
    EXPECT_EQ(libusb_kernel_driver_active(handle_, 0), 0);
    // Starting from -1 makes sure that the 1 checked below was written by the call.
    int config = -1;
    EXPECT_EQ(libusb_get_configuration(handle_, &config), 0);
    EXPECT_EQ(config, 1);
}

}  // namespace
