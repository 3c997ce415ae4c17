// SPDX-License-Identifier: MIT
// kdusb-sim: runs a program on a simulated USB bus (see --help).
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kdsim.h"
#include "sim_options.h"

namespace {

constexpr const char *kUmockdevPreload = "libumockdev-preload.so.0";

// Our own preload library (sim/uevent_socket_preload.c): installed at
// KDSIM_PRELOAD_FROM_BIN from this program's directory, or at
// KDSIM_PRELOAD_IN_BUILD in the build tree. Empty when it is in neither place.
std::string findOwnPreload()
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    exe[n] = '\0';
    std::string dir(exe);
    dir.erase(dir.rfind('/') + 1);
    for (const std::string &candidate : {dir + KDSIM_PRELOAD_FROM_BIN + "/" + KDSIM_PRELOAD_NAME,
                                         dir + KDSIM_PRELOAD_IN_BUILD + "/" + KDSIM_PRELOAD_NAME}) {
        char real[PATH_MAX];
        if (access(candidate.c_str(), R_OK) == 0 && realpath(candidate.c_str(), real)) return real;
    }
    return {};
}

// The program may be of another architecture than this one (a cross build's
// tests run this program under qemu-user and start this machine's sh, python,
// lsusb): a path that holds the loader's $LIB (lib/<multiarch triplet> on
// Debian) names the preload of each program's own architecture, where one is
// installed or built beside ours. Only when this architecture's loader
// resolves that name to our own file; else the path as it is.
std::string perArchitecturePreload(const std::string &own)
{
    const std::string lib = std::string("/") + KDSIM_LOADER_LIB + "/";
    const std::size_t at = own.rfind(lib);
    if (lib.size() == 2 || at == std::string::npos) return own;
    const std::string named = own.substr(0, at) + "/$LIB/" + own.substr(at + lib.size());
    void *handle = dlopen(named.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return own;
    const link_map *map = nullptr;
    char real[PATH_MAX];
    const bool same = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && realpath(map->l_name, real) && own == real;
    dlclose(handle);
    return same ? named : own;
}

bool ownPreloadActive()
{
    const char *p = std::getenv("LD_PRELOAD");
    return p && std::strstr(p, KDSIM_PRELOAD_NAME);
}

// The bus needs umockdev's preload in this process too (its uevents and
// sysfs go through it), and the program gets ours before it: start again with
// both in place.
[[noreturn]] void reexecWithPreload(char **argv)
{
    const std::string own = findOwnPreload();
    if (own.empty() || own.find_first_of(": ") != std::string::npos) {
        std::fprintf(stderr, "kdusb-sim: cannot find %s%s\n", KDSIM_PRELOAD_NAME,
                     own.empty() ? " beside the program or in its library directory" : " at a path without ':' or ' '");
        std::exit(127);
    }
    const char *old = std::getenv("LD_PRELOAD");
    std::string preload = perArchitecturePreload(own) + ":" + kUmockdevPreload;
    if (old && *old) preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    // The preloads now come before the ASan runtime in the library list.
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string options = "verify_asan_link_order=0";
    if (asan && *asan) options = std::string(asan) + ":" + options;
    setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "kdusb-sim: cannot restart under the preload: %s\n", std::strerror(errno));
    std::exit(127);
}

class CommandLog {
public:
    explicit CommandLog(const std::string &path) : file_(std::fopen(path.c_str(), "w"))
    {
        if (!file_) {
            std::fprintf(stderr, "kdusb-sim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            std::exit(2);
        }
    }
    ~CommandLog() { std::fclose(file_); }
    void write(const kdsim::LoggedCommand &c)
    {
        std::lock_guard lk(mu_);
        std::fprintf(file_, "%.6f OUT", c.seconds);
        for (uint8_t b : c.bytes) std::fprintf(file_, " %02x", b);
        std::fputc('\n', file_);
        std::fflush(file_);  // readable while the program runs
    }

private:
    std::FILE *file_;
    std::mutex mu_;
};

pid_t childPid = 0;

void forwardSignal(int sig)
{
    if (childPid > 0) kill(childPid, sig);
}

// In the child: the program starts as a shell would start it, with every
// signal at its default disposition and none blocked, whatever this process
// set for itself (an ignored SIGPIPE outlives exec: `yes | head -1` then
// writes on into a closed pipe). Only async-signal-safe calls: other threads
// of the bus may hold locks. An exec failure goes back through `report`.
[[noreturn]] void execProgram(char **args, int report)
{
    // The system call itself: the C library refuses its own signals (32 and
    // 33), which a parent's posix_spawn leaves ignored. All zero is SIG_DFL
    // with no flags and an empty mask, in the kernel's layout on every
    // architecture we build for. SIGKILL and SIGSTOP refuse; they need nothing.
    const unsigned long defaults[4] = {};
    constexpr unsigned long kKernelSigsetBytes = 8;  // 64 signals
    for (int sig = 1; sig < NSIG; ++sig) syscall(SYS_rt_sigaction, sig, defaults, nullptr, kKernelSigsetBytes);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(args[0], args);
    const int error = errno;
    if (write(report, &error, sizeof error) < 0) {
    }
    _exit(127);
}

int runProgram(const std::vector<std::string> &program)
{
    std::vector<char *> args;
    for (const auto &a : program) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The terminal's interrupt reaches the program itself; it decides, we wait.
    struct sigaction ignore {
    }, forward{};
    ignore.sa_handler = SIG_IGN;
    forward.sa_handler = forwardSignal;
    sigaction(SIGINT, &ignore, nullptr);
    sigaction(SIGQUIT, &ignore, nullptr);
    sigaction(SIGTERM, &forward, nullptr);
    sigaction(SIGHUP, &forward, nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "kdusb-sim: cannot run %s: %s\n", args[0], std::strerror(errno));
        return 127;
    }
    const pid_t pid = fork();
    if (pid == 0) execProgram(args.data(), report[1]);
    const int forkError = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        std::fprintf(stderr, "kdusb-sim: cannot run %s: %s\n", args[0], std::strerror(forkError));
        return 127;
    }
    childPid = pid;
    int execError = 0;
    ssize_t got;
    while ((got = read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof execError)) {
        std::fprintf(stderr, "kdusb-sim: cannot run %s: %s\n", args[0], std::strerror(execError));
        return 127;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // Parse first: --help and usage errors need no bus.
    kdsim::cli::SimOptions options = kdsim::cli::parseCommandLine(argc, argv);
    if (!kdsim::Bus::preloadActive() || !ownPreloadActive()) reexecWithPreload(argv);
    prctl(PR_SET_TIMERSLACK, 1UL);  // halves the ioctl round trip

    // The log outlives the bus: the bus's worker may still be reporting a
    // command until the bus is gone.
    std::unique_ptr<CommandLog> log;
    // The bus comes before any thread; the program inherits its environment.
    kdsim::Bus bus(options.devices, options.clockScale);
    if (!options.logPath.empty()) {
        log = std::make_unique<CommandLog>(options.logPath);
        for (std::size_t i = 0; i < bus.size(); ++i)
            bus.device(i).setCommandObserver([&log](const kdsim::LoggedCommand &c) { log->write(c); });
    }
    return runProgram(options.program);
}
