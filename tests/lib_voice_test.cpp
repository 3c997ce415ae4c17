// SPDX-License-Identifier: MIT
// The library's voice through the host's channels: its diagnostic lines to a
// host callback instead of standard output (whole lines, no terminal control
// sequences, the gates as they were), the reason of the last failed
// extension call per thread, and the stream's own thread that no host signal
// handler ever runs on.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/lib_bus_fixture.h"

namespace {

using kdtest::printedBy;

struct Heard {
    std::mutex lock;
    std::vector<std::string> lines;
};

void hear(const char *line, void *user)
{
    auto *heard = static_cast<Heard *>(user);
    const std::lock_guard guard(heard->lock);
    heard->lines.emplace_back(line);
}

class Voice : public kdtest::SignedOnDevice {
protected:
    void TearDown() override
    {
        KD_SetLogCallback(nullptr, nullptr);
        AllowPrintf(0);
        KD_StreamStop();
        SignedOnDevice::TearDown();
    }
    Heard heard_;
};

// What would be printed goes to the callback, line by line and whole, and
// nothing to standard output; without the callback, standard output again.
TEST_F(Voice, LinesGoToTheHostsCallbackInsteadOfStandardOutput)
{
    AllowPrintf(1);
    KD_SetLogCallback(hear, &heard_);
    const std::string printed = printedBy([] {
        double volts = 0;
        bDBG = 1;
        ASSERT_EQ(EX_GetOneConversion(kNumber, &volts), 1);  // the conversion dump, under F and D
        EXPECT_EQ(KD_StreamStart(nullptr), 0);                // a refusal, under F
    });
    EXPECT_EQ(printed, "") << "nothing reaches standard output while a callback is set";
    const auto dump = std::find(heard_.lines.begin(), heard_.lines.end(), "success reading conversion:");
    ASSERT_NE(dump, heard_.lines.end()) << "the conversion dump, its clear sequence left out";
    ASSERT_NE(dump + 1, heard_.lines.end());
    EXPECT_EQ(dump[1].rfind("dataOut[0]: ", 0), 0u) << dump[1];
    EXPECT_EQ(heard_.lines.back(), "KD_StreamStart refused: config is null");
    for (const std::string &line : heard_.lines) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << "whole lines, without their newline";
        EXPECT_EQ(line.find('\033'), std::string::npos) << line;
    }

    // The gates hold as they did: nothing comes with fAllowPrintf 0.
    heard_.lines.clear();
    AllowPrintf(0);
    EXPECT_EQ(KD_StreamStart(nullptr), 0);
    EXPECT_TRUE(heard_.lines.empty());

    AllowPrintf(1);
    KD_SetLogCallback(nullptr, nullptr);
    const std::string again = printedBy([] { EXPECT_EQ(KD_StreamStart(nullptr), 0); });
    EXPECT_EQ(again, "KD_StreamStart refused: config is null\n");
    EXPECT_TRUE(heard_.lines.empty());
}

// Pieces of one line, said in several printf calls, reach the callback as one line.
TEST_F(Voice, ALineSaidInPiecesComesWhole)
{
    AllowPrintf(1);
    KD_SetLogCallback(hear, &heard_);
    closeDev();
    const uint16_t number = kNumber;
    printedBy([&] { ASSERT_EQ(initUsbLib(&number, 1), 1); });  // the descriptor dump, a piece a field
    bool whole = false;
    for (const std::string &line : heard_.lines) whole = whole || line.rfind("\tVendor ID : ", 0) == 0;
    EXPECT_TRUE(whole) << "the descriptor's fields come a line each";
}

// Each thread reads the reason of its own last failed extension call; a
// call that succeeds leaves it as it was.
TEST_F(Voice, TheLastErrorIsEachThreadsOwn)
{
    struct Case {
        const char *name;
        bool (*fails)();
        const char *reason;
    };
    const Case cases[] = {
        {"stream start", [] { return KD_StreamStart(nullptr) == 0; }, "KD_StreamStart refused: config is null"},
        {"stream read",
         [] { return KD_StreamRead(nullptr, nullptr, 8, 0) == KD_STREAM_REFUSED; },
         "KD_StreamRead refused: samples is null"},
        {"stream status", [] { return KD_StreamStatus(nullptr) == 0; }, "KD_StreamStatus refused: status is null"},
        {"list", [] { return KD_ListDevices(nullptr, 3) == -1; }, "KD_ListDevices refused: devices is null"},
        {"open", [] { return KD_DeviceOpen(9, 0, 0, nullptr, 0, nullptr) == nullptr; },
         "no device of the family with number 9 is on the bus"},
        {"in use",
         [] { return KD_DeviceOpen(kNumber, 0, 0, nullptr, 0, nullptr) == nullptr; },
         nullptr},  // checked below: the holder's line
        {"bad handle", [] { return KD_DeviceReadVolts(nullptr, nullptr) == 0; },
         "KD_DeviceReadVolts refused: the device handle is null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.fails());
        if (c.reason) {
            EXPECT_STREQ(KD_LastError(), c.reason);
        } else {
            EXPECT_NE(std::string(KD_LastError()).find("is in use by this program"), std::string::npos)
                << KD_LastError();
        }
    }
    KD_DeviceInfo info[4];
    ASSERT_GT(KD_ListDevices(info, 4), 0);
    EXPECT_STREQ(KD_LastError(), "KD_DeviceReadVolts refused: the device handle is null") << "kept, as errno";

    std::string other;
    std::thread([&] { other = KD_LastError(); }).join();
    EXPECT_EQ(other, "") << "another thread has its own";
}

// The stream's thread blocks every signal: a host's handler never runs on it.
TEST_F(Voice, TheStreamThreadBlocksEverySignal)
{
    KD_StreamConfig c{};
    c.iChannels = 1;
    c.fNoReadTimeLimit = 1;
    ASSERT_EQ(KD_StreamStart(&c), 1);
    // The stream thread is the one named kd-stream; its blocked set is in /proc.
    std::string blocked;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (dirent *e = readdir(tasks)) {
            const std::string task = std::string("/proc/self/task/") + e->d_name;
            std::ifstream comm(task + "/comm");
            std::string name;
            if (!std::getline(comm, name) || name != "kd-stream") continue;
            std::ifstream status(task + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
        }
        closedir(tasks);
    }
    ASSERT_FALSE(blocked.empty()) << "no thread named kd-stream";
    const unsigned long long mask = std::strtoull(blocked.c_str(), nullptr, 16);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE, SIGWINCH}) {
        EXPECT_TRUE(mask & (1ULL << (sig - 1))) << "signal " << sig << " reaches the stream thread";
    }
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGUSR1)) << "the host's own thread keeps its mask";
    EXPECT_EQ(KD_StreamStop(), 1);
}

}  // namespace
