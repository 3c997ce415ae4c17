// SPDX-License-Identifier: MIT
// The host layer's device list on a bus that changes between its two
// listings (the count, then the entries): every device present at the second
// is listed. KD_ListDevices is a stand-in of this executable, which takes
// precedence over the library's.
#include <gtest/gtest.h>

#include <KD_USB2.h>

#include <cstdio>
#include <cstring>

#include "devices.h"

namespace {

// The bus as the stand-in answers: `first` devices at the first call, then `later`.
int32_t first = 0, later = 0, calls = 0;

}  // namespace

extern "C" int32_t KD_ListDevices(KD_DeviceInfo *devices, int32_t maxDevices)
{
    const int32_t present = calls++ == 0 ? first : later;
    for (int32_t i = 0; i < present && i < maxDevices; ++i) {
        std::memset(&devices[i], 0, sizeof devices[i]);
        devices[i].usNumber = static_cast<uint16_t>(i + 1);
        devices[i].bBus = 1;
        devices[i].bAddress = static_cast<uint8_t>(i + 2);
        std::snprintf(devices[i].szSerial, sizeof devices[i].szSerial, "KD%d", i + 1);
    }
    return present;
}

namespace {

struct Change {
    int32_t first, later;
};

class ChangingBus : public ::testing::TestWithParam<Change> {};

TEST_P(ChangingBus, EveryDeviceOfTheLaterListingIsListed)
{
    first = GetParam().first;
    later = GetParam().later;
    calls = 0;
    const auto listed = kdhost::listDevices();
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(later));
    for (int32_t i = 0; i < later; ++i) {
        EXPECT_EQ(listed[static_cast<std::size_t>(i)].number, i + 1);
        EXPECT_EQ(listed[static_cast<std::size_t>(i)].serial, "KD" + std::to_string(i + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Host, ChangingBus,
                         ::testing::Values(Change{1, 3}, Change{0, 2}, Change{3, 5}, Change{4, 2}, Change{2, 2}),
                         [](const auto &info) {
                             return "From" + std::to_string(info.param.first) + "To" + std::to_string(info.param.later);
                         });

}  // namespace
