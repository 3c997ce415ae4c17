// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "lock_holder.h"

namespace kdusb {

using kdhost::Failure;

namespace {

Failure cannotCreate(const std::string &shown, int reason)
{
    return Failure("cannot create " + shown + ": " + std::strerror(reason));
}

std::string directoryOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file a path names, its symbolic links followed (also one that leads
// nowhere yet: the file is made where it leads, as an open for writing would).
struct Target {
    std::string path;
    bool exists = false;
    struct stat st {};
};

Target resolve(const std::string &shown)
{
    Target t{shown};
    for (int links = 0;; ++links) {
        if (::lstat(t.path.c_str(), &t.st) != 0) {
            if (errno != ENOENT) throw cannotCreate(shown, errno);
            return t;  // the directory is checked when the file is made
        }
        if (!S_ISLNK(t.st.st_mode)) break;
        if (links == 40) throw cannotCreate(shown, ELOOP);
        char to[4096];
        const ssize_t n = ::readlink(t.path.c_str(), to, sizeof to - 1);
        if (n < 0) throw cannotCreate(shown, errno);
        const std::string link(to, static_cast<std::size_t>(n));
        t.path = link.starts_with("/") ? link : directoryOf(t.path) + "/" + link;
    }
    if (S_ISDIR(t.st.st_mode)) throw cannotCreate(shown, EISDIR);
    t.exists = true;
    return t;
}

// A write lock on the whole file, held by the open file description.
int lockWhole(int fd, int command, struct flock &l)
{
    l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    return ::fcntl(fd, command, &l);
}

// Takes the lock, or refuses with the holder's PID. A file system that takes
// no such locks (EINVAL, ENOLCK) is written without one.
void lockOrRefuse(int fd, const std::string &shown, const struct stat &st)
{
    struct flock l {};
    if (lockWhole(fd, F_OFD_SETLK, l) == 0) return;
    if (errno == EAGAIN || errno == EACCES) throw Failure(beingWrittenText(shown, recordLockHolder(st)));
}

// Makes `from` take the name `to` only if no file has it.
int renameIfFree(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without RENAME_NOREPLACE: a hard link fails alike on a taken name.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    ::unlink(from.c_str());
    return 0;
}

void closeFd(int &fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string beingWrittenText(const std::string &shown, std::optional<pid_t> holder)
{
    return shown + " is being written by another program" +
           (holder ? " (PID " + std::to_string(*holder) + ")" : std::string());
}

OutputFile::OutputFile(const std::string &path, bool replace) : shown_(path), replace_(replace)
{
    const Target t = resolve(path);
    target_ = t.path;
    if (t.exists && !S_ISREG(t.st.st_mode)) {  // nothing there to replace: written as before
        inPlace_ = true;
        writePath_ = path;
        return;
    }
    try {
        if (t.exists) claimExisting();
        makeNewFile();
    } catch (...) {
        closeFd(oldFd_);
        throw;
    }
}

OutputFile::~OutputFile()
{
    if (newFd_ >= 0 && !committed_) ::unlink(writePath_.c_str());
    closeFd(oldFd_);
    closeFd(newFd_);  // the lock goes with the last descriptor of its description
}

void OutputFile::claimExisting()
{
    for (;;) {
        int fd = ::open(target_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) return;  // gone: the new file takes a free name
            throw cannotCreate(shown_, errno);
        }
        struct stat st {};
        const int reason = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EEXIST;
        if (reason != 0) {  // EEXIST: no longer a regular file, nothing to replace
            ::close(fd);
            throw cannotCreate(shown_, reason);
        }
        try {
            lockOrRefuse(fd, shown_, st);
        } catch (...) {
            ::close(fd);
            throw;
        }
        // A writer that replaced the file meanwhile has let go of it: its file is the one to check.
        struct stat now {};
        if (::stat(target_.c_str(), &now) != 0 || !sameFile(now, st)) {
            ::close(fd);
            continue;
        }
        if (!replace_) {
            ::close(fd);
            throw Failure(shown_ + " exists; give --force to replace it");
        }
        oldFd_ = fd;
        old_ = st;
        return;
    }
}

void OutputFile::makeNewFile()
{
    const std::string dir = directoryOf(target_);
    // Hidden beside the target (a rename stays within its file system), named after it and this process.
    const std::string stem = (dir == "/" ? "/" : dir + "/") + "." + nameOf(target_).substr(0, 200) + ".kdusb-" +
                             std::to_string(::getpid());
    for (int n = 0;; ++n) {
        const std::string name = n == 0 ? stem : stem + "-" + std::to_string(n);
        newFd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (newFd_ >= 0) {
            writePath_ = name;
            break;
        }
        if (errno != EEXIST || n == 100) throw cannotCreate(shown_, errno);
    }
    struct flock l {};
    lockWhole(newFd_, F_OFD_SETLK, l);  // a new name: nobody else can hold it
    if (oldFd_ >= 0) {  // the replacement keeps the old file's owner (where allowed) and permissions
        if (::fchown(newFd_, old_.st_uid, old_.st_gid) != 0) {
            // not ours to give: the new file is the writer's
        }
        ::fchmod(newFd_, old_.st_mode & 07777);
    }
}

void OutputFile::commit()
{
    if (inPlace_ || committed_) return;
    for (;;) {
        if (oldFd_ < 0) {
            if (renameIfFree(writePath_, target_) == 0) break;
            if (errno != EEXIST) throw cannotCreate(shown_, errno);
            claimExisting();  // a file came meanwhile: refused as at the start, or locked to be replaced
            continue;
        }
        struct stat now {};
        if (::stat(target_.c_str(), &now) != 0 || !sameFile(now, old_)) {  // replaced by another program
            closeFd(oldFd_);
            claimExisting();
            continue;
        }
        if (::rename(writePath_.c_str(), target_.c_str()) != 0) throw cannotCreate(shown_, errno);
        break;
    }
    committed_ = true;
    closeFd(oldFd_);  // the path names the new file, which holds the lock
}

void checkOutputPath(const std::string &path, bool replace)
{
    if (path == "-") return;
    const Target t = resolve(path);
    if (t.exists && !S_ISREG(t.st.st_mode)) {
        if (::access(t.path.c_str(), W_OK) != 0) throw cannotCreate(path, errno);
        return;
    }
    if (t.exists) {
        const int fd = ::open(t.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) throw cannotCreate(path, errno);
        struct flock l {};
        const bool held = lockWhole(fd, F_OFD_GETLK, l) == 0 && l.l_type != F_UNLCK;
        ::close(fd);
        if (held) throw Failure(beingWrittenText(path, recordLockHolder(t.st)));
        if (!replace) throw Failure(path + " exists; give --force to replace it");
    }
    if (::access(directoryOf(t.path).c_str(), W_OK | X_OK) != 0) throw cannotCreate(path, errno);
}

}  // namespace kdusb
