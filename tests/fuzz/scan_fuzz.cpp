// SPDX-License-Identifier: MIT
// libFuzzer target: doScan end to end against scripted USB outcomes.
//
// This executable defines the libusb calls of the scan itself, so the
// library's sources linked into it reach these scripted versions instead of
// libusb. The input scripts several scans in a row: their settings, the
// status of the start and end-scan writes, each read's fate (status, length,
// bytes, delay, lost, what a cancel does), failed allocations and
// submissions, the replies of the echo wait and of the stream stop, and what
// the host does between reads (takes, stop requests, meddling with the ring,
// calls the library must refuse). The scan's bounded waits run on a virtual
// clock. After each scan the host's ring must equal the byte-by-byte rule fed
// the same whole packets of the reads that were good and of the read that
// ended the scan on the USB-error road, the flags must tell the
// end as the header and README give it, and no request may be freed, reused
// or completed into a later scan while libusb holds it.
#include "scan_clock.h"
#include "scan_decode.h"
#include "scan_ring.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "reference_decoder.h"

namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kNever = INT64_MAX;
constexpr int kSlots = KD_RING_SLOTS;
constexpr int kMaxScansPerInput = 8;
// The bounds the library keeps on its waits.
constexpr int64_t kRetireBound = 3 * kSecond;     // earlier reads retired before a start
constexpr int64_t kLostReadBound = 11 * kSecond;  // a read libusb never returns: 10 s, then 1 s after the cancel
constexpr int64_t kEndBound = 60 * kSecond;       // from the last read waited for to doScan's return
constexpr int64_t kCancelBound = 1 * kSecond;     // a cancelled read waited for
// The drain after an end-scan command: a read that waits this long for nothing
// finds the device silent; a drain ends at the latest after its cap, or once
// the device has sent more than its buffer, the scan's reads and the drain's
// own read could have held.
constexpr int64_t kSilence = 3 * kSecond;
constexpr int64_t kDrainCap = 10 * kSecond;
constexpr uint64_t kDeviceBufferRecords = 65536;
constexpr int kDrainReadRecords = 512;
const unsigned char kEcho[5] = {0x01, 0x02, 0x03, 0x23, 0x00};  // reply bytes 24..28 of the end-scan echo

[[noreturn]] void failWith(const char *format, va_list args)
{
    std::fputs("scan fuzz: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    std::abort();
}

void expect(bool ok, const char *format, ...) __attribute__((format(printf, 2, 3)));
void expect(bool ok, const char *format, ...)
{
    if (ok) return;
    va_list args;
    va_start(args, format);
    failWith(format, args);
}

// Hands out the fuzzer's bytes; zeros once they run out, and zero means the
// plain outcome everywhere, so that every scan ends soon after.
struct Input {
    const uint8_t *data = nullptr;
    size_t size = 0;
    uint8_t byte()
    {
        if (!size) return 0;
        --size;
        return *data++;
    }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
    bool empty() const { return size == 0; }
};

// Bytes of a read or reply that the input does not spell out (a plain
// generator, left out of the coverage feedback: its branches mean nothing).
__attribute__((no_sanitize("coverage"))) void fillNoise(unsigned char *at, size_t n, uint32_t seed)
{
    uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < n; ++i) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        at[i] = static_cast<unsigned char>(state >> 24);
    }
}

bool echoAt(const unsigned char *reply)
{
    return std::memcmp(reply + 24, kEcho, sizeof kEcho) == 0;
}

// ---- the scripted device ---------------------------------------------------------

unsigned char g_handleByte;
libusb_device_handle *const kHandle = reinterpret_cast<libusb_device_handle *>(&g_handleByte);
ReadRequestRing &ring = scan_read_callback_struct;

int64_t g_now;  // virtual microseconds
kd::ScanClock::time_point virtualNow()
{
    return kd::ScanClock::time_point(std::chrono::microseconds(g_now));
}

// What a submitted read will do, decided when it is submitted.
struct ReadScript {
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;  // what it comes back with unless cancelled first
    int64_t dueUs = 0;                                          // when, or kNever (lost)
    int64_t waitUs = 0;                                         // longest the scan may wait for it
    int64_t cancelDelayUs = 0;                                  // how long a cancel takes to bring it back, or kNever
    int length = 0;
    bool overflowBit = false;
    uint32_t seed = 0;
};

struct Delivery {
    bool done = false;
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    std::vector<unsigned char> bytes;  // what the read delivered
};

// One submission of the current scan, in order.
struct Read {
    libusb_transfer *transfer = nullptr;
    int error = 0;  // the submission's result
    ReadScript script;
    Delivery delivery;
};

// A request the library holds (allocated, not yet freed).
struct Live {
    uint64_t order = 0;  // submission order, to deliver ties deterministically
    int scan = -1;
    int read = -1;
    bool inFlight = false;
    bool cancelled = false;
    int64_t dueUs = kNever;
    libusb_transfer_status dueStatus = LIBUSB_TRANSFER_COMPLETED;
    ReadScript script;
    uint64_t backAtCall = 0;  // the scripted call during which it came back
};

struct Write {
    int status;
    int64_t calledAt, took, returnedAt;
};

// A read of the drain after an end-scan command.
struct Reply {
    int status;
    int64_t returnedAt;
    int records;  // delivered, a partial one included
    bool echo;    // in one of them, the bytes a partial record lacks counting as zeros
};

// An end-scan command and the drain that follows it.
struct Attempt {
    Write write;
    uint64_t bound = 0;  // records the device may send after it
    std::vector<Reply> reads;
    uint64_t records = 0;
    const char *ended = nullptr;  // what ended the drain, once something did
};

struct Scan {
    bool tagged = false;
    int code = 0, channels = 0, packets = 1;
    uint32_t maxScans = 1, first = 0;
    unsigned allocFailAt = 0;  // the allocation that fails, none when >= kSlots
    unsigned allocs = 0;
    bool allocFailed = false;
    bool sent = false;  // the start command went out
    bool stopRequested = false;
    bool usbErrorLeftSet = false;  // the host did not clear fUSB_ERROR
    unsigned char echoFlagBefore = 0;
    std::vector<Read> reads;
    std::vector<Write> writes;  // the start command's, then the end-scan commands'
    std::vector<Attempt> ends;  // one for each end-scan command
    int64_t lastCancelAt = -1;
    bool deviceStreams = false;  // the device sends data, and nothing else, from now on
    int64_t streamDelay = 0;     // between its reads then
    std::vector<int32_t> samples, decoySamples;
    std::vector<unsigned char> tags, decoyTags;
    kdref::ReferenceDecoder *ref = nullptr;
};

Input g_in;
Scan *g_scan;
int g_scanIndex;
uint64_t g_order;
std::map<libusb_transfer *, Live> g_live;
bool g_hostCall;  // a call the library must refuse without touching libusb
uint64_t g_calls, g_lastFreeCall;

bool g_trace;  // SCAN_FUZZ_TRACE set: every scripted call on stderr, for reading a reproducer

// Every scripted call passes here.
void enterLibusb(const char *call)
{
    ++g_calls;
    if (g_trace)
        std::fprintf(stderr, "%10.6f scan %d, %zu reads: %s\n", g_now / 1e6, g_scanIndex,
                     g_scan ? g_scan->reads.size() : 0, call);
    expect(!g_hostCall, "%s reached libusb from a call that should have been refused during the scan", call);
}

int slotOf(const libusb_transfer *t)
{
    for (int s = 0; s < kSlots; ++s)
        if (ring.apTransfers[s] == t) return s;
    return -1;
}

// The read completes: its bytes land in its buffer, then its callback runs.
void deliver(libusb_transfer *t, Live &l)
{
    expect(l.scan == g_scanIndex || !g_scan || !g_scan->sent, "a read of scan %d completed after scan %d had started",
           l.scan, g_scanIndex);
    const int slot = slotOf(t);
    expect(slot >= 0 && t->user_data == &ring.aiCompleted[slot],
           "a completing read is no longer its slot's request (slot %d)", slot);
    l.inFlight = false;
    l.backAtCall = g_calls;
    std::vector<unsigned char> bytes(static_cast<size_t>(l.script.length));
    fillNoise(bytes.data(), bytes.size(), l.script.seed);
    if (bytes.size() >= 32 && !l.script.overflowBit) bytes[31] &= 0xFE;
    if (!bytes.empty()) std::memcpy(t->buffer, bytes.data(), bytes.size());
    const volatile unsigned char last = t->buffer[t->length - 1];  // the whole buffer must still be the library's
    (void)last;
    t->status = l.dueStatus;
    t->actual_length = l.script.length;
    if (g_scan && l.scan == g_scanIndex) {
        Delivery &d = g_scan->reads[static_cast<size_t>(l.read)].delivery;
        d.done = true;
        d.status = l.dueStatus;
        d.bytes = std::move(bytes);  // a failed read's too: the one that ends the scan is decoded
    }
    t->callback(t);
}

Live *nextDue()
{
    Live *best = nullptr;
    for (auto &[t, l] : g_live)
        if (l.inFlight && l.dueUs != kNever &&
            (!best || l.dueUs < best->dueUs || (l.dueUs == best->dueUs && l.order < best->order)))
            best = &l;
    return best;
}

libusb_transfer *transferOf(const Live *l)
{
    for (auto &[t, live] : g_live)
        if (&live == l) return t;
    return nullptr;
}

// Time passes during a synchronous call: the reads due meanwhile complete, as
// libusb completes them while it waits.
void passTime(int64_t span)
{
    const int64_t until = g_now + span;
    while (Live *l = nextDue()) {
        if (l->dueUs > until) break;
        g_now = std::max(g_now, l->dueUs);
        deliver(transferOf(l), *l);
    }
    g_now = until;
}

// libusb may never time a synchronous transfer out while it holds a read
// whose cancel did not bring it back: none may start then.
void expectNoReadWithLibusb(const char *what)
{
    for (const auto &[t, l] : g_live) expect(!l.inFlight, "%s went out while a scan read is still with libusb", what);
}

const int kWriteErrors[] = {LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_IO, LIBUSB_ERROR_NO_DEVICE,
                            LIBUSB_ERROR_OTHER};

int commandWrite(unsigned char *data, int length, int *written, unsigned timeout)
{
    expect(g_scan, "a command was written outside doScan");
    expect(length == 8, "a command of %d bytes", length);
    Scan &s = *g_scan;
    if (s.writes.empty()) {
        expect(g_live.empty(), "the start command went out while %zu requests of an earlier scan are live",
               g_live.size());
        expect(data[0] == (s.code & 0xFF) && data[1] == s.channels && data[2] == ((s.code + s.channels) & 0xFF),
               "start command %02x %02x %02x for code %#x, %d channels", data[0], data[1], data[2], s.code, s.channels);
    } else {
        expect(s.writes.size() <= 2, "a fourth command in one scan: the end is sent at most twice");
        expect(data[0] == CMD_END_SCAN && data[1] == 0 && data[2] == CMD_END_SCAN,
               "the end-scan command reads %02x %02x %02x", data[0], data[1], data[2]);
        expectNoReadWithLibusb("the end-scan command");
    }
    const uint8_t w = g_in.byte();
    const int status = w < 224 ? 0 : kWriteErrors[(w - 224) % 5];
    const int64_t calledAt = g_now, took = status == LIBUSB_ERROR_TIMEOUT ? timeout * kMs : w % 32 * 100;
    passTime(took);
    *written = status == 0 ? 8 : 0;
    Write record{};
    record.status = status;
    record.calledAt = calledAt;
    record.took = took;
    record.returnedAt = g_now;
    s.writes.push_back(record);
    if (s.writes.size() == 1) s.sent = status == 0;
    if (s.writes.size() > 1) {
        Attempt a;
        a.write = record;
        // The end phase's echo wait reads whatever its write did; the other
        // drains only listen after a failed write: any record means a stream.
        const bool echoWait = s.ends.empty() && !kd::loadShared(fPossibleScanUSB_Err);
        a.bound = echoWait || status == 0 ? kDeviceBufferRecords + uint64_t{kSlots} * s.packets + kDrainReadRecords : 0;
        s.ends.push_back(a);
    }
    return status;
}

const int kReplyErrors[] = {LIBUSB_ERROR_PIPE, LIBUSB_ERROR_IO, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_OVERFLOW,
                            LIBUSB_ERROR_OTHER};

// The drain's reads: records (perhaps the echo among them, perhaps a near
// miss, perhaps a partial record at the end), a time-out with what came
// before it (silence when nothing came), an error, or from now on records
// only, at a pace of the input's choosing (a device that did not hear the end).
int endRead(unsigned char *data, int length, int *got, unsigned timeout)
{
    Scan &s = *g_scan;
    expect(!s.ends.empty(), "a read of the end before the end-scan command");
    Attempt &a = s.ends.back();
    expect(!a.ended, "the drain read on after %s", a.ended);
    expect(length >= 32 && length % 32 == 0, "a drain read of %d bytes", length);
    expect(timeout > 0 && timeout * kMs <= kSilence, "a drain read with a time-out of %u ms", timeout);
    expect(g_now + timeout * kMs <= a.write.returnedAt + kDrainCap, "a drain read that runs past the drain's cap");
    expectNoReadWithLibusb("a drain read");
    const int room = length / 32;
    uint8_t kind = 3, p = 0, q = 0;
    int64_t delay = s.streamDelay;
    uint32_t seed = static_cast<uint32_t>(a.reads.size() + 1000);
    if (!s.deviceStreams) {
        kind = g_in.byte(), p = g_in.byte(), q = g_in.byte(), delay = g_in.byte() * kMs, seed = g_in.word();
        s.deviceStreams = kind % 4 == 3;
        s.streamDelay = delay;
    }
    int records = std::min(room, static_cast<int>(p)), status = 0, partial = 0;
    if (kind % 4 == 0) status = LIBUSB_ERROR_TIMEOUT, records = std::min(room, p % 3), delay = timeout * kMs;
    if (kind % 4 == 1) status = kReplyErrors[p % 5], records = (kind & 0x80) ? std::min(room, q % 3) : 0;
    if (kind % 4 == 3) records = room, kind &= 0x03;  // a stream: whole reads of plain records
    if (records < room && (kind & 0x20)) partial = q % 32;
    std::vector<unsigned char> bytes(static_cast<size_t>(records * 32 + partial), 0x5A);
    if (!s.deviceStreams) fillNoise(bytes.data(), bytes.size(), seed);  // a stream's records only need to be no echo
    const bool plainStream = s.deviceStreams && !(kind & 0x70);         // its records hold 0x5A only: no echo
    const int echoRecord = records ? q % records : -1;
    for (int r = 0; r < records && !plainStream; ++r) {
        unsigned char *record = bytes.data() + r * 32;
        const bool wanted = (kind & 0x10) && r == echoRecord;
        if (wanted) std::memcpy(record + 24, kEcho, sizeof kEcho);
        if (wanted && (kind & 0x08)) record[24 + (q >> 4) % 5] ^= 1;  // a near miss
        if (!wanted && echoAt(record)) record[24] ^= 0x80;
    }
    unsigned char tail[32] = {};
    if (partial) {
        unsigned char *at = bytes.data() + records * 32;
        if (kind & 0x40) std::memcpy(at + 24, kEcho, static_cast<size_t>(std::max(0, std::min(5, partial - 24))));
        std::memcpy(tail, at, static_cast<size_t>(partial));
        if (!(kind & 0x40) && echoAt(tail)) at[24] ^= 0x80, tail[24] ^= 0x80;
    }
    bool echo = partial && echoAt(tail);
    for (int r = 0; r < records && !plainStream; ++r) echo = echo || echoAt(bytes.data() + r * 32);
    if (status != LIBUSB_ERROR_TIMEOUT && delay >= timeout * kMs) delay = timeout * kMs - 1;
    passTime(std::max<int64_t>(delay, 0));
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    *got = static_cast<int>(bytes.size());
    const int delivered = records + (partial ? 1 : 0);
    a.reads.push_back({status, g_now, delivered, echo});
    a.records += static_cast<uint64_t>(delivered);
    if (echo)
        a.ended = "the echo";
    else if (status != 0 && status != LIBUSB_ERROR_TIMEOUT)
        a.ended = "a failed read";
    else if (status == LIBUSB_ERROR_TIMEOUT && bytes.empty())
        a.ended = timeout * kMs < kSilence ? "the cap" : "silence";
    else if (a.records > a.bound)
        a.ended = "more than the device could hold";
    if (g_trace)
        std::fprintf(stderr, "    drain read: kind %#x, %d records, %d bytes, status %d, echo %d\n", kind, records,
                     *got, status, echo);
    return status;
}

// ---- the host between reads ------------------------------------------------------

struct Snapshot {
    ScanControlBlock block;
    unsigned char flags[8];
    int32_t retCode;
    bool operator==(const Snapshot &o) const
    {
        return std::memcmp(&block, &o.block, sizeof block) == 0 && std::memcmp(flags, o.flags, sizeof flags) == 0 &&
               retCode == o.retCode;
    }
};

Snapshot snapshot()
{
    return {scanStruct,
            {fUSB_ERROR, fBadScanEnd, fEndScanTokenSent, fScanThreadWait, fContScanDone, fPossibleScanUSB_Err,
             fGotCorrectEndScanCodes, bCurrentCall},
            iRetCode};
}

// The library decoded read k, found no reason to stop and re-armed its slot:
// the byte-by-byte rule must agree, and the host's ring must show it.
void readDecoded(size_t k)
{
    Scan &s = *g_scan;
    Read &r = s.reads[k];
    expect(r.error == 0 && r.delivery.done, "read %zu was re-armed before it came back", k);
    expect(r.delivery.status == LIBUSB_TRANSFER_COMPLETED, "read %zu was taken as good though it came back with %d", k,
           r.delivery.status);
    const int packets = static_cast<int>(r.delivery.bytes.size() / 32);
    const unsigned decision = packets ? s.ref->decodeRead(r.delivery.bytes.data(), packets, s.stopRequested) : 0;
    expect(decision == 0, "the scan went on after read %zu, where the rule stops it (decision %u)", k, decision);
    expect(scanStruct.uiScansInBuff == s.ref->inBuffer, "after read %zu uiScansInBuff is %u, the rule has %u", k,
           scanStruct.uiScansInBuff, s.ref->inBuffer);
    expect(scanStruct.uiWriteIndex == s.ref->writeIndex, "after read %zu uiWriteIndex is %u, the rule has %u", k,
           scanStruct.uiWriteIndex, s.ref->writeIndex);
    expect(s.samples == s.ref->samples, "after read %zu the samples differ from the rule's", k);
    expect(!s.tagged || s.tags == s.ref->tags, "after read %zu the tags differ from the rule's", k);
}

void hostBetweenReads()
{
    Scan &s = *g_scan;
    const uint8_t h = g_in.byte();
    if (g_in.empty() || (h & 7) == 7) {
        KD_ScanRequestStop();
        s.stopRequested = true;
    }
    if (h & 0x08) {
        const uint32_t take = (h & 0x10) ? s.ref->inBuffer : g_in.word() % (s.ref->inBuffer + 1);
        KD_ScanTakeSamples(take);
        s.ref->inBuffer -= take;
    }
    switch (h >> 5) {
    case 5:  // the host changes the ring and settings under the running scan
        scanStruct.paSamples = s.decoySamples.data();
        scanStruct.paChanTags = s.decoyTags.data();
        scanStruct.uiMaxScans = g_in.byte();
        scanStruct.iPacketsPerRead = 1 + g_in.byte();
        scanStruct.iScanChannels = g_in.byte() % 11;
        scanStruct.iScanCommand = g_in.byte();
        break;
    case 6: {  // a second scan from inside the first
        const Snapshot before = snapshot();
        g_hostCall = true;
        void *result = doScan(nullptr);
        g_hostCall = false;
        expect(result && *static_cast<int32_t *>(result) == -1, "a second doScan during a scan did not fail");
        expect(snapshot() == before, "a refused second doScan changed the running scan's record or flags");
        break;
    }
    case 7: {  // an exchange with the device during the scan
        unsigned char inputs = 0xA5;
        double volts = -1.0;
        g_hostCall = true;
        const unsigned char got = (h & 0x10) ? getConversion(kHandle, 1, &volts, &inputs, 0, nullptr)
                                             : getDigitalInput(kHandle, 1, &inputs, 0, nullptr);
        g_hostCall = false;
        expect(got == 0 && inputs == 0xA5 && volts == -1.0, "an operation during a scan gave a result");
        break;
    }
    default: break;
    }
}

const int kSubmitErrors[] = {LIBUSB_ERROR_IO,     LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_BUSY,
                             LIBUSB_ERROR_NO_MEM, LIBUSB_ERROR_OTHER,     LIBUSB_ERROR_INVALID_PARAM};

// The fate of a read, from five bytes of the input.
ReadScript readScript(const libusb_transfer *t)
{
    const uint8_t control = g_in.byte(), param = g_in.byte(), size = g_in.byte();
    ReadScript r;
    r.seed = g_in.word();
    r.overflowBit = (control & 0x38) == 0x38;
    int64_t delay = param * 100;  // up to 25.5 ms
    switch (control & 7) {
    case 5: r.status = static_cast<libusb_transfer_status>(1 + param % 6); break;  // ERROR .. OVERFLOW
    case 6: delay = kNever; break;                                                 // lost
    case 7: delay = param * 50 * kMs; break;                                       // slow, up to 12.75 s
    default: break;
    }
    const int full = t->length;
    switch (size & 3) {
    case 2: r.length = 32 * (size >> 2) % full; break;        // fewer whole packets, perhaps none
    case 3: r.length = (size >> 2) * 37 % (full + 1); break;  // anything, partial packets too
    default: r.length = full; break;
    }
    const int64_t timeout = t->timeout * kMs;
    if (delay != kNever && delay > timeout) delay = timeout, r.status = LIBUSB_TRANSFER_TIMED_OUT;
    r.dueUs = delay == kNever ? kNever : g_now + delay;
    r.waitUs = delay == kNever ? kLostReadBound : delay;
    switch (control >> 6) {
    case 2: r.cancelDelayUs = param * 10 * kMs; break;                                 // up to 2.55 s
    case 3: r.cancelDelayUs = size == 0xFF ? kNever : (size >> 2) * 400 * kMs; break;  // up to 25 s, or never
    default: r.cancelDelayUs = param % 8 * 100; break;
    }
    return r;
}

}  // namespace

// ---- the libusb calls of the scan -------------------------------------------------
extern "C" {

libusb_transfer *libusb_alloc_transfer(int isoPackets)
{
    enterLibusb("libusb_alloc_transfer");
    expect(g_scan && g_scan->sent, "a request was allocated before the start command went out");
    expect(isoPackets == 0, "a request with %d isochronous packets", isoPackets);
    if (g_scan->allocs++ == g_scan->allocFailAt) {
        g_scan->allocFailed = true;
        return nullptr;
    }
    auto *t = static_cast<libusb_transfer *>(std::calloc(1, sizeof(libusb_transfer)));
    g_live[t] = Live{};
    return t;
}

void libusb_free_transfer(libusb_transfer *t)
{
    enterLibusb("libusb_free_transfer");
    g_lastFreeCall = g_calls;
    if (!t) return;
    const auto it = g_live.find(t);
    expect(it != g_live.end(), "a request freed that is not live (freed twice, or never allocated)");
    expect(!it->second.inFlight, "a request freed while libusb holds it");
    g_live.erase(it);
    std::free(t);
}

int libusb_submit_transfer(libusb_transfer *t)
{
    enterLibusb("libusb_submit_transfer");
    expect(g_scan && g_scan->sent, "a read submitted outside a started scan");
    const auto it = g_live.find(t);
    expect(it != g_live.end(), "a read submitted on a request that is not live");
    Live &l = it->second;
    Scan &s = *g_scan;
    expect(!l.inFlight, "a read submitted on a request still in flight");
    expect(s.reads.empty() || s.reads.back().error == 0, "a read submitted after a failed submission");
    const size_t n = s.reads.size();
    const int slot = static_cast<int>(n % kSlots);
    expect(ring.apTransfers[slot] == t, "read %zu submitted on another slot's request", n);
    expect(t->dev_handle == kHandle && t->endpoint == kd::kEndpointIn && t->type == LIBUSB_TRANSFER_TYPE_BULK,
           "read %zu: handle, endpoint %#x or type %d wrong", n, t->endpoint, t->type);
    expect(t->buffer == ring.apBuffers[slot] && t->length == s.packets * 32 &&
               t->user_data == &ring.aiCompleted[slot] && t->callback == scanReadCallback,
           "read %zu: buffer, length %d, flag or callback wrong", n, t->length);
    expect(t->timeout > 0, "read %zu has no time-out", n);
    if (n >= kSlots) {
        readDecoded(n - kSlots);
        hostBetweenReads();
    }
    Read read;
    read.transfer = t;
    const uint8_t sub = g_in.byte();
    if (sub >= 250) {
        read.error = kSubmitErrors[sub - 250];
        s.reads.push_back(read);
        return read.error;
    }
    read.script = readScript(t);
    s.reads.push_back(read);
    l = Live{g_order++, g_scanIndex,       static_cast<int>(n), true,
             false,     read.script.dueUs, read.script.status,  read.script};
    return 0;
}

int libusb_cancel_transfer(libusb_transfer *t)
{
    enterLibusb("libusb_cancel_transfer");
    const auto it = g_live.find(t);
    expect(it != g_live.end(), "a cancel of a request that is not live");
    Live &l = it->second;
    if (!l.inFlight || l.cancelled) return LIBUSB_ERROR_NOT_FOUND;
    l.cancelled = true;
    if (g_scan) g_scan->lastCancelAt = g_now;
    const int64_t back = l.script.cancelDelayUs == kNever ? kNever : g_now + l.script.cancelDelayUs;
    if (back < l.dueUs) l.dueUs = back, l.dueStatus = LIBUSB_TRANSFER_CANCELLED;
    return 0;
}

int libusb_handle_events_timeout_completed(libusb_context *, struct timeval *tv, int *completed)
{
    enterLibusb("libusb_handle_events_timeout_completed");
    expect(tv && tv->tv_sec >= 0 && tv->tv_usec >= 0 && tv->tv_usec < 1000000, "an event wait without a bound");
    if (completed && kd::loadShared(*completed)) return 0;
    const int64_t span = std::max<int64_t>(1, tv->tv_sec * kSecond + tv->tv_usec);  // no call takes no time
    Live *l = nextDue();
    if (!l || l->dueUs > g_now + span) {
        g_now += span;
        return 0;
    }
    g_now = std::max(g_now, l->dueUs);
    deliver(transferOf(l), *l);
    return 0;
}

int libusb_handle_events_completed(libusb_context *ctx, int *completed)
{
    timeval tv{60, 0};  // libusb's own bound for this call
    return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

int libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                         int *transferred, unsigned timeout)
{
    enterLibusb("libusb_bulk_transfer");
    expect(handle == kHandle, "a bulk transfer on another handle");
    expect(timeout > 0, "a bulk transfer on endpoint %#x without a time-out", endpoint);
    expect(g_scan, "a bulk transfer outside doScan");
    if (endpoint == kd::kEndpointOut) return commandWrite(data, length, transferred, timeout);
    expect(endpoint == kd::kEndpointIn, "a bulk transfer on endpoint %#x", endpoint);
    return endRead(data, length, transferred, timeout);
}

int libusb_interrupt_transfer(libusb_device_handle *, unsigned char endpoint, unsigned char *, int length, int *,
                              unsigned)
{
    enterLibusb("libusb_interrupt_transfer");
    expect(false, "a reply read of %d bytes on endpoint %#x in a scan: its end reads in the drain", length, endpoint);
    return LIBUSB_ERROR_OTHER;
}

}  // extern "C"

namespace {

enum class Road { refused, failedStart, normal, usbError, deviceGone };

const char *roadName(Road r)
{
    const char *names[] = {"refused", "failed start", "normal end", "USB-error end", "device-gone end"};
    return names[static_cast<int>(r)];
}

// The read waited for that ends the scan on the USB-error road: its whole
// packets reach the host before that end, whatever its status, once the scan
// has it back (by its own time, or within the bound after its cancel).
Road failedRead(Scan &s, const Read &r, Road road)
{
    if (r.script.dueUs == kNever && r.script.cancelDelayUs > kCancelBound) return road;  // never back to the scan
    expect(r.delivery.done, "the read that ended the scan did not come back as it should have");
    const int packets = static_cast<int>(r.delivery.bytes.size() / 32);
    if (packets) s.ref->decodeRead(r.delivery.bytes.data(), packets, s.stopRequested);
    return road;
}

// The road the scan had to take, from the script alone, and the decision of
// the read it ended on.
Road expectedRoad(Scan &s, unsigned *decision)
{
    *decision = 0;
    if (s.writes.empty()) return Road::refused;
    if (!s.sent) return Road::failedStart;
    if (s.allocFailed) {
        expect(s.reads.size() == s.allocFailAt, "%zu reads submitted before allocation %u failed", s.reads.size(),
               s.allocFailAt);
        return Road::usbError;
    }
    expect(!s.reads.empty(), "the scan started and submitted no read");
    if (s.reads.back().error) return s.reads.back().error == LIBUSB_ERROR_NO_DEVICE ? Road::deviceGone : Road::usbError;
    expect(s.reads.size() >= kSlots, "only %zu reads submitted, none failed", s.reads.size());
    if (s.usbErrorLeftSet) {  // the first read waited for ends the scan, whatever it brought
        expect(s.reads.size() == kSlots, "a read was re-armed though fUSB_ERROR was set");
        const ReadScript &first = s.reads[0].script;
        return failedRead(s, s.reads[0],
                          first.dueUs != kNever && first.status == LIBUSB_TRANSFER_NO_DEVICE ? Road::deviceGone
                                                                                              : Road::usbError);
    }
    Read &last = s.reads[s.reads.size() - kSlots];
    if (last.script.dueUs == kNever) return failedRead(s, last, Road::usbError);
    if (last.script.status == LIBUSB_TRANSFER_NO_DEVICE) return failedRead(s, last, Road::deviceGone);
    if (last.script.status != LIBUSB_TRANSFER_COMPLETED) return failedRead(s, last, Road::usbError);
    expect(last.delivery.done && last.delivery.status == LIBUSB_TRANSFER_COMPLETED,
           "read %zu, the scan's last, did not come back as it should have", s.reads.size() - kSlots);
    const int packets = static_cast<int>(last.delivery.bytes.size() / 32);
    if (packets) *decision = s.ref->decodeRead(last.delivery.bytes.data(), packets, s.stopRequested);
    expect(*decision != 0, "the scan ended on read %zu, a good read where nothing stops it", s.reads.size() - kSlots);
    return Road::normal;
}

// The bound of a whole scan: the retire of earlier reads, the start write,
// each read waited for in turn, then the end.
int64_t scanBound(const Scan &s)
{
    int64_t bound = kRetireBound + kEndBound;
    if (!s.writes.empty()) bound += s.writes.front().took;
    for (const Read &r : s.reads)
        if (!r.error) bound += r.script.waitUs;
    return bound;
}

// A drain after an end-scan command: it read until the echo, silence, a
// failed read, more than the device could hold, or its cap, and not past any
// of them. Returns what ended it.
const char *checkDrain(const Attempt &a, const char *what)
{
    expect(!a.reads.empty(), "%s read nothing", what);
    const Reply &last = a.reads.back();
    const int64_t from = a.write.returnedAt;
    expect(last.returnedAt <= from + kDrainCap, "%s took %lld us, beyond its cap", what,
           static_cast<long long>(last.returnedAt - from));
    if (a.ended) return a.ended;
    expect(last.returnedAt >= from + kDrainCap - kMs, "%s stopped after %lld us for no reason", what,
           static_cast<long long>(last.returnedAt - from));
    return "the cap";
}

// What a drain tells of the device.
enum class Outcome { echo, silence, gone, failed, streams };

Outcome outcomeOf(const Attempt &a, const char *what)
{
    const char *ended = checkDrain(a, what);
    if (std::strcmp(ended, "the echo") == 0) return Outcome::echo;
    if (std::strcmp(ended, "silence") == 0) return Outcome::silence;
    if (std::strcmp(ended, "a failed read") == 0)
        return a.reads.back().status == LIBUSB_ERROR_NO_DEVICE ? Outcome::gone : Outcome::failed;
    return Outcome::streams;
}

// A second end-scan command and its drain, after a first that left the
// device's end unconfirmed: the device is quiet afterwards, or marked as
// possibly streaming. Returns whether the mark is due.
bool checkRetry(const Scan &s, Outcome first, const char *what)
{
    if (first == Outcome::echo || first == Outcome::gone) {
        expect(s.ends.size() == 1, "%s sent the end once more after %s", what,
               first == Outcome::echo ? "the echo" : "the device had gone");
        return false;
    }
    expect(s.ends.size() == 2, "%s left the end unconfirmed without sending it once more", what);
    const Attempt &again = s.ends[1];
    Outcome second = Outcome::gone;
    if (again.write.status == LIBUSB_ERROR_NO_DEVICE)
        expect(again.reads.empty(), "%s read on after the device had gone", what);
    else
        second = outcomeOf(again, what);
    return second == Outcome::failed || second == Outcome::streams;
}

int64_t lastActivity(const Attempt &a)
{
    return a.reads.empty() ? a.write.returnedAt : a.reads.back().returnedAt;
}

void checkRing(const Scan &s)
{
    expect(scanStruct.uiScansInBuff == s.ref->inBuffer, "uiScansInBuff is %u, the rule has %u",
           scanStruct.uiScansInBuff, s.ref->inBuffer);
    expect(scanStruct.uiWriteIndex == s.ref->writeIndex, "uiWriteIndex is %u, the rule has %u", scanStruct.uiWriteIndex,
           s.ref->writeIndex);
    expect(s.samples == s.ref->samples, "the samples differ from the rule's");
    expect(!s.tagged || s.tags == s.ref->tags, "the tags differ from the rule's");
    expect(std::all_of(s.decoySamples.begin(), s.decoySamples.end(), [](int32_t v) { return v == 0x5A5A5A5A; }) &&
               std::all_of(s.decoyTags.begin(), s.decoyTags.end(), [](unsigned char v) { return v == 0x5A; }),
           "the scan wrote into the arrays the host put in scanStruct after the start");
}

void within(int64_t from, int64_t to, int64_t bound, const char *what)
{
    expect(to - from <= bound, "%s took %lld us, beyond its bound of %lld us", what, static_cast<long long>(to - from),
           static_cast<long long>(bound));
}

// After doScan: what the host sees must tell the road the script made.
void checkScan(Scan &s, void *result, int64_t startedAt)
{
    unsigned decision = 0;
    // A read still with libusb after doScan: the scan could not retire it,
    // and a normal end then takes the USB-error road, with no end phase.
    const bool readKept = std::any_of(g_live.begin(), g_live.end(), [](const auto &e) { return e.second.inFlight; });
    Road road = expectedRoad(s, &decision);
    if (road == Road::normal && readKept) road = Road::usbError;
    const bool failed = result && *static_cast<int32_t *>(result) == -1;
    bool markDue = false;
    expect(road == Road::normal ? result == nullptr : failed, "doScan's result does not tell a %s", roadName(road));
    expect(scanStruct.fScanEnded == 1, "fScanEnded is %d after a %s", scanStruct.fScanEnded, roadName(road));
    expect(g_now - startedAt <= scanBound(s), "the %s took %lld us of virtual time", roadName(road),
           static_cast<long long>(g_now - startedAt));

    // Every request the library still holds is a cancelled one in its slot,
    // still with libusb when the library last freed requests.
    for (const auto &[t, l] : g_live) {
        expect(l.inFlight || l.backAtCall > g_lastFreeCall, "a request that was back with the library was not freed");
        expect(l.cancelled, "a read was left running after doScan returned");
        expect(slotOf(t) >= 0, "a request still in flight is in no slot");
    }
    for (int slot = 0; slot < kSlots; ++slot)
        expect(!ring.apTransfers[slot] || g_live.count(ring.apTransfers[slot]), "slot %d keeps a freed request", slot);

    if (road == Road::refused) within(startedAt, g_now, kRetireBound, "the refusal");
    if (!s.writes.empty()) within(startedAt, s.writes[0].calledAt, kRetireBound, "the retire before the start");
    switch (road) {
    case Road::refused:
        expect(std::any_of(g_live.begin(), g_live.end(), [](const auto &e) { return e.second.inFlight; }),
               "a scan was refused with no read of an earlier scan in flight");
        [[fallthrough]];
    case Road::failedStart:
        expect(s.allocs == 0 && s.reads.empty(), "a scan that did not start allocated or submitted reads");
        expect(scanStruct.iScanStarted == 0 && scanStruct.iScanStatus == 0 && fBadScanEnd == 0,
               "a %s: iScanStarted %d, iScanStatus %d, fBadScanEnd %d", roadName(road), scanStruct.iScanStarted,
               scanStruct.iScanStatus, fBadScanEnd);
        if (road == Road::failedStart)
            expect(iRetCode == s.writes.front().status, "iRetCode %d after a failed start write %d", iRetCode,
                   s.writes.front().status);
        break;
    case Road::normal:
        expect(fBadScanEnd == 0 && fUSB_ERROR == 0 && fEndScanTokenSent == 1 && fScanThreadWait == 0 &&
                   scanStruct.iScanStarted == 1,
               "a normal end: fBadScanEnd %d, fUSB_ERROR %d, fEndScanTokenSent %d, fScanThreadWait %d, iScanStarted %d",
               fBadScanEnd, fUSB_ERROR, fEndScanTokenSent, fScanThreadWait, scanStruct.iScanStarted);
        expect(scanStruct.fLocalBufferWrap == ((decision & kdref::kLocalOverflow) ? 1 : 0),
               "fLocalBufferWrap %d after decision %u", scanStruct.fLocalBufferWrap, decision);
        expect(!s.ends.empty(), "a normal end without its end-scan command");
        {
            const Outcome first = outcomeOf(s.ends[0], "the echo wait");
            expect(fGotCorrectEndScanCodes == (first == Outcome::echo),
                   "fGotCorrectEndScanCodes is %d after an echo wait ended by %s", fGotCorrectEndScanCodes,
                   s.ends[0].ended ? s.ends[0].ended : "the cap");
            markDue = checkRetry(s, first, "the end phase");
            within(lastActivity(s.ends.back()), g_now, kRetireBound, "the end after the end-scan commands");
        }
        if (fGotCorrectEndScanCodes)
            expect(paEndScanCodes == aEndScanCodes && aEndScanCodes[0] == 0x00 && aEndScanCodes[1] == 0x23 &&
                       aEndScanCodes[2] == 0x03 && aEndScanCodes[3] == 0x02 && aEndScanCodes[4] == 0x01,
                   "the end-scan codes are not the echo's");
        break;
    case Road::usbError:
    case Road::deviceGone:
        expect(fBadScanEnd == 1 && fUSB_ERROR == 1 && fPossibleScanUSB_Err == 1 && scanStruct.iScanStarted == 0 &&
                   scanStruct.iScanStatus == 0 && fEndScanTokenSent == 0,
               "a %s: fBadScanEnd %d, fUSB_ERROR %d, fPossibleScanUSB_Err %d, iScanStarted %d, iScanStatus %d, "
               "fEndScanTokenSent %d",
               roadName(road), fBadScanEnd, fUSB_ERROR, fPossibleScanUSB_Err, scanStruct.iScanStarted,
               scanStruct.iScanStatus, fEndScanTokenSent);
        // The stream stop is not one of the host's exchanges: what the host sees stays as the failure left it.
        expect(fGotCorrectEndScanCodes == s.echoFlagBefore && paEndScanCodes == nullptr &&
                   std::all_of(aEndScanCodes, aEndScanCodes + 5, [](unsigned char c) { return c == 0xEE; }),
               "a %s touched the end-scan echo's flag or codes", roadName(road));
        expect(iRetCode == 0 && iLenIn == 8, "a %s left iRetCode %d, iLenIn %d, not the start write's", roadName(road),
               iRetCode, iLenIn);
        expect(fScanThreadWait == (!s.allocFailed && s.reads.size() >= kSlots && !s.reads[kSlots - 1].error),
               "a %s left fScanThreadWait %d", roadName(road), fScanThreadWait);
        if (readKept) {
            expect(s.writes.size() == 1, "a %s with a read still with libusb sent the end-scan command",
                   roadName(road));
            markDue = true;
        } else if (road == Road::deviceGone) {
            expect(s.writes.size() == 1, "the stream of a gone device was stopped");
            if (s.lastCancelAt >= 0) within(s.lastCancelAt, g_now, kCancelBound + kRetireBound, "the retire");
        } else {
            expect(!s.ends.empty(), "a device still attached was not told to stop its stream");
            if (s.lastCancelAt >= 0)
                within(s.lastCancelAt, s.writes[1].calledAt, kCancelBound + kRetireBound, "the retire");
            const Attempt &a = s.ends[0];
            Outcome first = Outcome::gone;
            if (a.write.status == LIBUSB_ERROR_NO_DEVICE)
                expect(a.reads.empty(), "the stream stop read after the device had gone");
            else
                first = outcomeOf(a, "the stream stop");
            markDue = checkRetry(s, first, "the stream stop");
            within(lastActivity(s.ends.back()), g_now, kRetireBound, "the end after the stream stop");
        }
        break;
    }
    checkRing(s);
    expect((kd::mayStreamCause() != nullptr) == markDue, "after a %s the device is %smarked as possibly streaming",
           roadName(road), markDue ? "not " : "");
    kd::clearMayStream();  // as a sign-on would, so that the next scan is served
}

// Brings back every read still in flight, as an unplug would, and retires them.
void releaseAll()
{
    g_scan = nullptr;
    ++g_scanIndex;
    for (auto &[t, l] : g_live)
        if (l.inFlight) l.dueUs = g_now, l.dueStatus = LIBUSB_TRANSFER_NO_DEVICE, l.cancelled = true;
    expect(kd::retireRing(), "reads still in flight after every one came back");
    expect(g_live.empty(), "%zu requests were never freed", g_live.size());
}

void runScan(int index)
{
    Scan s;
    const uint8_t shape = g_in.byte();
    s.tagged = shape & 1;
    const uint8_t code = g_in.byte();
    s.code = s.tagged ? 0x8D + code % 3 : (kd::isTaggedScanCode(code) ? code ^ 0x10 : code);
    s.channels = g_in.byte() % (s.tagged ? 9 : 11);
    s.packets = 1 + g_in.byte() % 255;
    s.maxScans = 1 + g_in.word() % 4096;
    s.first = g_in.word() % s.maxScans;
    s.allocFailAt = g_in.byte();
    s.usbErrorLeftSet = (g_in.byte() & 0x0F) == 0x0F;
    g_now += g_in.byte() * 100 * kMs;  // the host idles between scans

    s.samples.assign(s.maxScans, 0x7E7E7E7E);
    s.tags.assign(s.maxScans, 0xA5);
    s.decoySamples.assign(4, 0x5A5A5A5A);
    s.decoyTags.assign(4, 0x5A);
    kdref::ReferenceDecoder ref(s.channels, s.tagged, s.maxScans, s.first);
    ref.samples = s.samples;
    ref.tags = s.tags;
    s.ref = &ref;

    // The host's preparation, as the header describes it.
    scanStruct = ScanControlBlock{};
    scanStruct.paSamples = s.samples.data();
    scanStruct.paChanTags = s.tags.data();
    scanStruct.uiMaxScans = s.maxScans;
    scanStruct.uiWriteIndex = s.first;
    scanStruct.iPacketsPerRead = s.packets;
    scanStruct.iScanCommand = s.code;
    scanStruct.iScanChannels = s.channels;
    scanStruct.iScanStatus = 1;
    fContinuousScan = 1;
    fTimedScan = 0;
    dblDataRate = 0;
    fUSB_ERROR = fBadScanEnd = fEndScanTokenSent = fScanThreadWait = fContScanDone = 0;
    fUSB_ERROR = s.usbErrorLeftSet;
    fGotCorrectEndScanCodes = s.echoFlagBefore = (shape >> 4) & 1;
    paEndScanCodes = nullptr;
    std::memset(aEndScanCodes, 0xEE, sizeof aEndScanCodes);
    fAllowPrintf = (shape & 0x0E) == 0x0E;  // the messages now and then (standard output goes nowhere)
    s.stopRequested = (shape >> 5) == 7;
    fContScanDone = s.stopRequested;

    g_scan = &s;
    g_scanIndex = index;
    const int64_t startedAt = g_now;
    void *result = doScan(nullptr);
    checkScan(s, result, startedAt);
    g_scan = nullptr;
}

}  // namespace

namespace {

// Inputs that once found a fault; every run starts with them.
// The echo wait given a record one byte short of the echo, then a 25-byte
// record that delivers just that byte: the two together are no echo (the
// library took them for one, from the bytes the first left in its buffer).
// clang-format off
const uint8_t kEchoFromTwoReplies[] = {
    0x00, 0x80, 1, 0, 99, 0, 0, 0, 0xFF, 0, 0,  // one channel, one packet a read, a ring of 100, no misuse
    0,                                          // the start command goes out
    0, 0, 0, 0, 1, 0,                           // ten reads armed: whole, at once
    0, 0, 0, 0, 2, 0,
    0, 0, 0, 0, 3, 0,
    0, 0, 0, 0, 4, 0,
    0, 0, 0, 0, 5, 0,
    0, 0, 0, 0, 6, 0,
    0, 0, 0, 0, 7, 0,
    0, 0, 0, 0, 8, 0,
    0, 0, 0, 0, 9, 0,
    0, 0, 0, 0, 10, 0,
    0x07, 0, 0, 0, 0, 11, 0,                    // read 0 decoded; the host asks for the stop; re-armed
    0,                                          // read 1 stops the scan; the end-scan command goes out
    0x1A, 1, 0, 0, 1, 0,                        // one record, the echo but for byte 24
    0x62, 0, 25, 0, 2, 0,                       // a 25-byte record, the echo's first: byte 24 right
};                                              // then, the input spent, silence
// clang-format on

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kd::scanNow = virtualNow;
    g_trace = std::getenv("SCAN_FUZZ_TRACE") != nullptr;
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();  // the library's messages; libFuzzer reports on stderr
    hDevice_global = kHandle;
    LLVMFuzzerTestOneInput(kEchoFromTwoReplies, sizeof kEchoFromTwoReplies);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_in = Input{data, size};
    g_now = 0;
    g_order = g_calls = g_lastFreeCall = 0;
    for (int scan = 0; scan < kMaxScansPerInput && (scan == 0 || !g_in.empty()); ++scan) runScan(scan);
    releaseAll();
    fAllowPrintf = 0;
    return 0;
}
