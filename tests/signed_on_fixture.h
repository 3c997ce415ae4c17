// A simulated bus whose first device the library has opened and signed on to,
// with the helpers the operation suites share: the command log as bytes and
// what a call printed on standard output.
#pragma once

#include <KD_USB2.h>
#include <gtest/gtest.h>
#include <kdsim.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kdtest {

using Command = std::array<uint8_t, 8>;

class SignedOnDevice : public ::testing::Test {
protected:
    static constexpr uint16_t kNumber = 1;
    static constexpr double kRate = 1000.0;

    // The bus, in bus order; a fixture may put more devices on it.
    virtual std::vector<kdsim::DeviceSpec> devices() const { return {kdsim::DeviceSpec{}}; }

    // Creates the bus, opens the device numbered kNumber, signs on and clears
    // the log, so that a test sees only its own commands.
    void SetUp() override
    {
        bus_ = std::make_unique<kdsim::Bus>(devices());
        const uint16_t number = kNumber;
        ASSERT_EQ(initUsbLib(&number, 0), 1);
        ASSERT_EQ(EX_SignOn(kNumber, 0, kRate), 1);
        for (std::size_t i = 0; i < bus_->size(); ++i) bus_->device(i).clear_command_log();
    }

    kdsim::DeviceModel &device(std::size_t index = 0) { return bus_->device(index); }

    std::vector<Command> commands(std::size_t index = 0)
    {
        std::vector<Command> out;
        for (const auto &c : device(index).command_log()) out.push_back(c.bytes);
        return out;
    }

    // Byte 0 of every command received, in order.
    std::vector<uint8_t> codes(std::size_t index = 0)
    {
        std::vector<uint8_t> out;
        for (const auto &c : device(index).command_log()) out.push_back(c.bytes[0]);
        return out;
    }

    std::unique_ptr<kdsim::Bus> bus_;
};

// Runs `f` and returns what it wrote to standard output.
template <class F>
std::string printedBy(F &&f)
{
    ::testing::internal::CaptureStdout();
    std::forward<F>(f)();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace kdtest
