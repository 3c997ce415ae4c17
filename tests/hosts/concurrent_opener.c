/* SPDX-License-Identifier: MIT */
/*
 * Plain libusb hosts started at the same moment, one process each, as a lab
 * runs one process per device. Run under kdusb-sim.
 *
 *   concurrent_opener open ROUNDS NUMBER...
 *       Each round starts one process per device number; released together,
 *       each inits libusb, lists the bus, opens the device of that number,
 *       claims it and exchanges one conversion.
 *   concurrent_opener unplug PROCESSES
 *       The processes init libusb together, then list the bus until no device
 *       of the family is left (kdusb-sim unplugs it with a timed fault). Each
 *       must hear the unplug through its own context.
 *   concurrent_opener claim NUMBER [hold]
 *       Opens the device of that number and claims its interface: exits 0
 *       when it got it, 3 when another open file holds it (EBUSY). With hold,
 *       prints "held" once it has it and waits to be killed.
 *
 * Exits 0 when every process did its part; prints what failed otherwise.
 */
#include <libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef KD_DEVICE_VENDOR_ID_VALUE
#error "KD_DEVICE_VENDOR_ID_VALUE: the family's vendor id"
#endif

enum { kMaxProcesses = 16, kUnplugWaitSeconds = 20 };

static int fail(const char *what, int status)
{
    fprintf(stderr, "pid %ld: %s: %s\n", (long)getpid(), what, libusb_error_name(status));
    return 1;
}

/* Family devices in the context's list, or a libusb error. */
static ssize_t familyDevices(libusb_context *ctx, int number, libusb_device **match)
{
    libusb_device **list = NULL;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) return n;
    ssize_t found = 0;
    for (ssize_t i = 0; i < n; ++i) {
        struct libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != KD_DEVICE_VENDOR_ID_VALUE) continue;
        ++found;
        if (match && d.bcdDevice == number) *match = libusb_ref_device(list[i]);
    }
    libusb_free_device_list(list, 1);
    return found;
}

static int openAndExchange(int number)
{
    libusb_context *ctx = NULL;
    int rc = libusb_init(&ctx);
    if (rc != 0) return fail("libusb_init", rc);
    libusb_device *dev = NULL;
    const ssize_t n = familyDevices(ctx, number, &dev);
    int result = 1;
    if (n < 0) {
        fail("libusb_get_device_list", (int)n);
    } else if (!dev) {
        fprintf(stderr, "pid %ld: no device number %d among %zd\n", (long)getpid(), number, n);
    } else {
        libusb_device_handle *h = NULL;
        if ((rc = libusb_open(dev, &h)) != 0) {
            fail("libusb_open", rc);
        } else {
            if ((rc = libusb_claim_interface(h, 0)) != 0) {
                fail("libusb_claim_interface", rc);
            } else {
                unsigned char command[8] = {0x81, 0, 0x81, 0, 0, 0, 0, 0}, reply[32];
                int done = 0;
                if ((rc = libusb_bulk_transfer(h, 0x02, command, sizeof command, &done, 2000)) != 0)
                    fail("write", rc);
                else if ((rc = libusb_bulk_transfer(h, 0x81, reply, sizeof reply, &done, 2000)) != 0)
                    fail("read", rc);
                else if (done != (int)sizeof reply)
                    fprintf(stderr, "pid %ld: a reply of %d bytes\n", (long)getpid(), done);
                else
                    result = 0;
                libusb_release_interface(h, 0);
            }
            libusb_close(h);
        }
        libusb_unref_device(dev);
    }
    libusb_exit(ctx);
    return result;
}

static int hearUnplug(void)
{
    libusb_context *ctx = NULL;
    const int rc = libusb_init(&ctx);
    if (rc != 0) return fail("libusb_init", rc);
    const time_t giveUp = time(NULL) + kUnplugWaitSeconds; /* only against a hang */
    ssize_t n;
    while ((n = familyDevices(ctx, -1, NULL)) > 0 && time(NULL) < giveUp) usleep(10000);
    libusb_exit(ctx);
    if (n < 0) return fail("libusb_get_device_list", (int)n);
    if (n > 0) fprintf(stderr, "pid %ld: still lists %zd devices after the unplug\n", (long)getpid(), n);
    return n != 0;
}

/* Starts the children, blocked on a pipe until all exist, then releases them. */
static int runTogether(int count, int (*body)(int), const int *args)
{
    int gate[2];
    if (pipe(gate) != 0) return 1;
    pid_t pids[kMaxProcesses];
    int started = 0;
    for (; started < count; ++started) {
        pids[started] = fork();
        if (pids[started] < 0) break;
        if (pids[started] == 0) {
            char c;
            close(gate[1]);
            while (read(gate[0], &c, 1) > 0) {
            }
            _exit(body(args[started]));
        }
    }
    close(gate[0]);
    close(gate[1]); /* release */
    int failed = started < count;
    for (int i = 0; i < started; ++i) {
        int status = 0;
        while (waitpid(pids[i], &status, 0) < 0) {
        }
        if (WIFSIGNALED(status)) fprintf(stderr, "process %d died of signal %d\n", i, WTERMSIG(status));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
    }
    return failed;
}

static int claimOne(int number, int hold)
{
    libusb_context *ctx = NULL;
    int rc = libusb_init(&ctx);
    if (rc != 0) return fail("libusb_init", rc);
    libusb_device *dev = NULL;
    if (familyDevices(ctx, number, &dev) < 0 || !dev) return fail("no such device", LIBUSB_ERROR_NOT_FOUND);
    libusb_device_handle *h = NULL;
    if ((rc = libusb_open(dev, &h)) != 0) return fail("libusb_open", rc);
    rc = libusb_claim_interface(h, 0);
    if (rc == 0 && hold) {
        puts("held");
        fflush(stdout);
        for (;;) pause();
    }
    libusb_close(h);
    libusb_unref_device(dev);
    libusb_exit(ctx);
    return rc == 0 ? 0 : rc == LIBUSB_ERROR_BUSY ? 3 : fail("libusb_claim_interface", rc);
}

static int hearUnplugBody(int unused)
{
    (void)unused;
    return hearUnplug();
}

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "open") == 0 && argc - 3 <= kMaxProcesses) {
        const int rounds = atoi(argv[2]);
        int numbers[kMaxProcesses];
        for (int i = 3; i < argc; ++i) numbers[i - 3] = atoi(argv[i]);
        int failedRounds = 0;
        for (int r = 0; r < rounds; ++r) failedRounds += runTogether(argc - 3, openAndExchange, numbers);
        if (failedRounds) fprintf(stderr, "%d of %d rounds failed\n", failedRounds, rounds);
        return failedRounds != 0;
    }
    if (argc == 3 && strcmp(argv[1], "unplug") == 0) {
        const int count = atoi(argv[2]);
        if (count < 1 || count > kMaxProcesses) return 2;
        int unused[kMaxProcesses] = {0};
        return runTogether(count, hearUnplugBody, unused);
    }
    if ((argc == 3 || (argc == 4 && strcmp(argv[3], "hold") == 0)) && strcmp(argv[1], "claim") == 0)
        return claimOne(atoi(argv[2]), argc == 4);
    fprintf(stderr, "usage: concurrent_opener open ROUNDS NUMBER... | unplug PROCESSES | claim NUMBER [hold]\n");
    return 2;
}
