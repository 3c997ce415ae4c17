/* SPDX-License-Identifier: MIT */
/*
 * Preloaded by kdusb-sim into every program it runs, ahead of umockdev's
 * preload, so that programs started together can all watch the bus.
 *
 * umockdev stands in for the kernel's uevent socket with a unix socket named
 * event<fd> in the testbed directory, and unlinks that name before it binds.
 * Two processes that get the same descriptor number (two copies of one
 * program do) race on the one name: the later unlink takes the earlier
 * process's live socket off the bus, so it never hears of an unplug, or a bind
 * fails, and libusb_init with it (LIBUSB_ERROR_OTHER).
 *
 * Here each such bind runs under a lock on the testbed directory, and the
 * socket gets a name of its own at once: event<fd>.<pid>.<n>. umockdev's
 * sender still finds it (it sends to every event[0-9]*), and no later unlink
 * of event<fd> can reach it. Names whose socket has closed are removed under
 * the same lock, as they are found.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

typedef int (*bind_fn)(int, const struct sockaddr *, socklen_t);

static unsigned namesGiven; /* under the lock */

/* Whether a socket still listens at `path`: a closed one refuses. */
static int socketAlive(const char *path)
{
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof sa.sun_path) return 1;
    strcpy(sa.sun_path, path);
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return 1;
    const int rc = connect(probe, (const struct sockaddr *)&sa, sizeof sa);
    const int err = errno;
    close(probe);
    return rc == 0 || err != ECONNREFUSED;
}

static void removeClosedNames(const char *dir)
{
    char pattern[PATH_MAX];
    if (snprintf(pattern, sizeof pattern, "%s/event[0-9]*.*", dir) >= (int)sizeof pattern) return;
    glob_t found;
    if (glob(pattern, GLOB_NOSORT, NULL, &found) != 0) return;
    for (size_t i = 0; i < found.gl_pathc; ++i)
        if (!socketAlive(found.gl_pathv[i])) unlink(found.gl_pathv[i]);
    globfree(&found);
}

/* Renames umockdev's event<fd> of socket `fd` to a name no other process uses. */
static void giveOwnName(int fd, const char *dir)
{
    struct sockaddr_un bound;
    socklen_t len = sizeof bound;
    memset(&bound, 0, sizeof bound);
    if (getsockname(fd, (struct sockaddr *)&bound, &len) != 0 || bound.sun_family != AF_UNIX) return;
    char expected[PATH_MAX], own[PATH_MAX];
    if (snprintf(expected, sizeof expected, "%s/event%d", dir, fd) >= (int)sizeof expected) return;
    if (strncmp(bound.sun_path, expected, sizeof bound.sun_path) != 0) return; /* not umockdev's */
    if (snprintf(own, sizeof own, "%s.%ld.%u", expected, (long)getpid(), namesGiven++) >= (int)sizeof own) return;
    if (rename(expected, own) != 0) return; /* keeps umockdev's name, as without this library */
}

int bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    const bind_fn next = (bind_fn)dlsym(RTLD_NEXT, "bind");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    const char *dir = getenv("UMOCKDEV_DIR");
    if (!dir || !addr || addr->sa_family != AF_NETLINK) return next(fd, addr, len);

    char lockPath[PATH_MAX];
    int lock = -1;
    if (snprintf(lockPath, sizeof lockPath, "%s/.kdsim-uevent.lock", dir) < (int)sizeof lockPath)
        lock = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    /* The holder only renames and probes a few sockets; its death frees the lock. */
    while (lock >= 0 && flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    const int rc = next(fd, addr, len);
    const int err = errno;
    if (rc == 0) {
        giveOwnName(fd, dir);
        removeClosedNames(dir);
    }
    if (lock >= 0) close(lock);
    errno = err;
    return rc;
}
