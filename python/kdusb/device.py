# SPDX-License-Identifier: MIT
"""kdusb.Device: one device of the family, signed on, as a context manager."""
import ctypes as C
import threading
import time
from dataclasses import dataclass, field

import numpy as np

from . import _atomic as A
from . import _binding as B
from . import _usb
from .errors import KdusbError
from .read_sizing import (MAX_RATE_HZ, MIN_RATE_HZ, default_ring_samples, derive_packets_per_read,
                          refuse_packets_per_read)

ZERO_VOLTS_CODE = 0x800000
VOLTS_PER_COUNT = 5.9604645e-7
SCAN_CODE, TAGGED_SCAN_CODE = 0xF0, 0x8D
DAC_COUNTS_PER_VOLT, DAC_TOP_CODE = 3276.0, 16383
_CALIBRATIONS = {"system": "doSyscal", "offset": "doOffsetCal", "fullscale": "doFullscaleCal"}


def volts(raw):
    """Volts of raw 24-bit codes (numpy arrays or numbers)."""
    return (np.asarray(raw, dtype=np.float64) - ZERO_VOLTS_CODE) * VOLTS_PER_COUNT


@dataclass(frozen=True)
class BusDevice:
    number: int   # the device number (bcdDevice)
    bus: int
    address: int
    position: int  # in the library's device list


def _enumerate():
    present, matches = C.c_ubyte(), C.c_ubyte()
    B.checkConnectKadmor(0, C.byref(present), C.byref(matches))
    if not B.devs:
        raise KdusbError("cannot list the USB devices", B.iRetCode.value or int(B.cnt.value))
    found = []
    for i in range(max(int(B.cnt.value), 0)):
        device = B.devs[i]
        if not device:
            break
        status, d = _usb.descriptor(device)
        if status < 0:
            raise KdusbError("cannot read a USB device descriptor", status)
        if d.idVendor == B.VENDOR_ID:
            bus, address = _usb.bus_and_address(device)
            found.append(BusDevice(d.bcdDevice, bus, address, i))
    return found


def list_devices():
    """The devices of the family on the bus, in bus order."""
    return _enumerate()


def achievable_rate(hz):
    """The rate the device runs at for a request (no device needed)."""
    if not MIN_RATE_HZ <= hz <= MAX_RATE_HZ:
        raise KdusbError(f"rate {hz:g} Hz is outside the device's range, {MIN_RATE_HZ:g} to {MAX_RATE_HZ:g} Hz")
    rate = C.c_double(hz)
    B.EX_GetCalculatedRate(0, C.byref(rate))
    return rate.value


@dataclass
class ScanProgress:
    samples: int      # taken so far
    seconds: float    # since the start
    waiting: int      # in the ring, not yet taken
    ring: int         # the ring's size


@dataclass
class ScanResult:
    raw: np.ndarray       # int32 raw codes
    volts: np.ndarray     # float64
    tags: np.ndarray      # uint8 channel of each sample (the device's tag when tagged)
    rate: float           # the device's rate, all channels together
    channels: int
    end: str              # requested, device-overflow, local-overflow, read-time-limit, usb-error, start-failed
    device_confirmed_end: bool
    interrupted: bool = False
    settings: dict = field(default_factory=dict)

    def __iter__(self):  # raw, volts, tags = device.scan(...)
        return iter((self.raw, self.volts, self.tags))


_END_TEXT = {
    "device-overflow": "the device's buffer overflowed",
    "local-overflow": "the host's buffer overflowed",
    "read-time-limit": "a read took longer than the read-time limit",
    "usb-error": "a USB read failed or timed out, or the device was disconnected",
    "start-failed": "the scan start command failed",
}


class Device:
    """A device of the family, opened and signed on at `rate` (Hz) on entry.
    number=None takes the first device of the family on the bus."""

    _open = None  # the library drives one device at a time

    def __init__(self, number=None, rate=1000.0, verbose=False):
        self.requested_number = number
        self.requested_rate = rate
        self.verbose = verbose
        self.number = None
        self.rate = None

    # ---- opening and closing ---------------------------------------------------
    def __enter__(self):
        self.open()
        return self

    def __exit__(self, *exc):
        self.close()

    def open(self):
        if Device._open is not None:
            raise KdusbError("a device is open already: the library drives one device at a time")
        B.AllowPrintf(1 if self.verbose else 0)
        rate = achievable_rate(self.requested_rate)
        entries = _enumerate()
        if not entries:
            raise KdusbError(f"no device of the family (vendor id 0x{B.VENDOR_ID:04x}) is on the USB bus")
        number = entries[0].number if self.requested_number is None else self.requested_number
        target = next((e for e in entries if e.number == number), None)
        numbers = ", ".join(str(e.number) for e in entries)
        if target is None:
            raise KdusbError(f"device number {number} is not on the bus (devices of the family: {numbers})")
        # The library opens the first device of the family, and on a second
        # call the entry listed right after it: only those two can be reached.
        if target.position not in (entries[0].position, entries[0].position + 1):
            raise KdusbError(f"device number {number} is on the bus, but the library opens only the first device "
                             f"of the family or the one listed right after it (bus order: {numbers})")
        wanted = C.c_uint16(number)
        opened = B.initUsbLib(C.byref(wanted), self._debug())
        if not opened and B.hDevice_global.value:
            opened = B.initUsbLib(C.byref(wanted), self._debug())
        if not opened:
            B.closeDev()
            _enumerate()
            status = _usb.open_status(B.devs[target.position])
            hint = ("; install the udev rules or join the plugdev group (README, \"Using a real device\")"
                    if status == _usb.LIBUSB_ERROR_ACCESS else "")
            raise KdusbError(f"cannot open device {number} (bus {target.bus:03d}, address {target.address:03d})"
                             + (hint and f"{hint}; libusb says"), status)
        if not B.EX_SignOn(number, 0, rate):
            status = B.iErr.value
            B.closeDev()
            raise KdusbError(f"sign-on to device {number} at {rate:g} Hz failed"
                             + ("" if status else " (the device's reply was not the expected one)"), status)
        self.number, self.rate = number, rate
        B.usDeviceID.value = number
        B.bSingleChanScanChan.value = 0
        Device._open = self

    def close(self):
        if Device._open is self:
            B.closeDev()
            Device._open = None

    # ---- single operations ---------------------------------------------------------
    def _debug(self):
        B.bDBG.value = 1 if self.verbose else 0  # some entry points clear it
        return B.bDBG.value

    def _check(self, ok, what, status=None):
        if not ok:
            raise KdusbError(f"{what} on device {self.number} failed", B.iErr.value if status is None else status)

    def _require_open(self):
        if Device._open is not self:
            raise KdusbError("the device is not open (use it in a with block, or call open())")

    def read_volts(self, channel=None):
        """One conversion in volts, of `channel` if given (else the selected one)."""
        self._require_open()
        if channel is not None:
            self.select_channel(channel)
        self._debug()
        v = C.c_double()
        self._check(B.EX_GetOneConversion(self.number, C.byref(v)), "reading a conversion")
        return v.value

    def digital_inputs(self):
        """The four digital inputs, as a number 0 to 15."""
        self._require_open()
        inputs = C.c_ubyte()
        self._check(B.EX_GetDigin(self.number, C.byref(inputs)), "reading the digital inputs")
        return inputs.value

    def set_digital_outputs(self, value):
        self._require_open()
        if not 0 <= value <= 255:
            raise KdusbError(f"digital outputs {value} is not a byte (0 to 255)")
        self._check(B.EX_SendDigout(self.number, value), "setting the digital outputs")

    def set_dac(self, volts):
        """Sets the analog output; returns the volts of the code it was set to."""
        self._require_open()
        top = DAC_TOP_CODE / DAC_COUNTS_PER_VOLT
        if not 0.0 <= volts <= top:
            raise KdusbError(f"DAC voltage {volts} V is outside the DAC's range, 0 to {top:.4f} V")
        self._debug()
        self._check(B.EX_SendDAC(self.number, volts, 0), "setting the DAC")
        return min(int(volts * DAC_COUNTS_PER_VOLT), DAC_TOP_CODE) / DAC_COUNTS_PER_VOLT

    def select_channel(self, channel):
        """Selects the input channel; returns the digital inputs read after it."""
        self._require_open()
        if not 0 <= channel <= 15:
            raise KdusbError(f"channel {channel} is outside 0 to 15")
        inputs = C.c_ubyte()
        self._check(B.EX_SendChan(self.number, channel, C.byref(inputs)), "selecting the channel")
        return inputs.value

    def calibrate(self, kind="system"):
        """Runs the system, offset or fullscale calibration (channel 0 is selected afterwards)."""
        self._require_open()
        if kind not in _CALIBRATIONS:
            raise KdusbError(f"calibration {kind!r} is not one of {', '.join(_CALIBRATIONS)}")
        status = C.c_int32(0)
        routine = getattr(B, _CALIBRATIONS[kind])
        self._check(routine(B.hDevice_global.value, self.number, self._debug(), C.byref(status)),
                    f"the {kind} calibration", status.value)
        self._check(status.value == 0, "re-selecting channel 0 after the calibration", status.value)

    def set_rate(self, hz):
        """Programs a sample rate; returns the achievable rate the device now runs at."""
        self._require_open()
        achievable = achievable_rate(hz)
        self._check(B.EX_SendRate(self.number, C.byref(C.c_double(hz))), "setting the rate")
        self.rate = achievable
        return achievable

    # ---- scanning --------------------------------------------------------------------
    def scan(self, channels, seconds=None, samples=None, tagged=False, progress=None, packets_per_read=None,
             ring_samples=None, stop=None):
        """Scans `channels` channels for `seconds` of device time or `samples`
        samples (all channels together) and returns a ScanResult (which also
        unpacks as raw, volts, tags). `progress(ScanProgress)` is called a few
        times a second; `stop()`, if given, may end the scan early by returning
        True. A scan that ends otherwise than asked raises KdusbError with the
        partial result in its `result`."""
        self._require_open()
        plan = _plan(self.rate, channels, seconds, samples, tagged, packets_per_read, ring_samples)
        result = _run_scan(plan, self.rate, progress, stop)
        if result.end != "requested":
            raise KdusbError(f"the scan of device {self.number} ended early: {_END_TEXT[result.end]}",
                             B.iRetCode.value if result.end == "start-failed" else 0, result)
        return result


def _plan(rate, channels, seconds, samples, tagged, packets_per_read, ring_samples):
    most = 8 if tagged else 10
    if not 1 <= channels <= most:
        raise KdusbError(f"channels {channels} is outside 1 to {most}" + (" for a tagged scan" if tagged else ""))
    if (seconds is None) == (samples is None):
        raise KdusbError("give either seconds or samples")
    if samples is not None:
        if samples < 1:
            raise KdusbError("samples must be at least 1")
        target = int(samples)
    else:
        if not seconds > 0:
            raise KdusbError("seconds must be more than 0")
        target = int(np.ceil(seconds * rate / channels)) * channels  # whole scan groups
    if packets_per_read is None:
        packets_per_read = derive_packets_per_read(rate, tagged)
    refusal = refuse_packets_per_read(packets_per_read, rate, tagged)
    if refusal:
        raise KdusbError(refusal)
    ring = default_ring_samples(rate) if ring_samples is None else int(ring_samples)
    if ring < 1:
        raise KdusbError("ring_samples must be at least 1")
    return dict(channels=channels, tagged=tagged, samples=target, packets_per_read=packets_per_read, ring=ring,
                scan_code=TAGGED_SCAN_CODE if tagged else SCAN_CODE)


def _prepare(plan, rate, ring, tag_ring):
    s = B.scanStruct
    s.paSamples = ring.ctypes.data_as(C.POINTER(C.c_int32))
    s.paChanTags = tag_ring.ctypes.data_as(C.POINTER(C.c_ubyte)) if plan["tagged"] else None
    s.uiMaxScans = len(ring)
    s.uiWriteIndex = 0
    s.iPacketsPerRead = plan["packets_per_read"]
    s.iScanCommand = plan["scan_code"]
    s.iScanChannels = plan["channels"]
    s.uiScansInBuff = 0
    s.fLocalBufferWrap = 0
    s.fScanEnded = 0
    for flag in ("fContScanDone", "fUSB_ERROR", "fBadScanEnd", "fEndScanTokenSent", "fScanThreadWait",
                 "fTimedScan"):
        getattr(B, flag).value = 0
    B.fContinuousScan.value = 1  # the host stops the scan itself, by sample count
    B.dblDataRate.value = rate   # the read-time limit


def _run_scan(plan, rate, progress, stop):
    ring = np.zeros(plan["ring"], dtype=np.int32)
    tag_ring = np.zeros(plan["ring"], dtype=np.uint8)
    _prepare(plan, rate, ring, tag_ring)
    target, size = plan["samples"], len(ring)
    raws, tags = [], []
    taken = 0
    read_pos = 0

    def drain():
        nonlocal taken, read_pos
        waiting = A.samples_waiting()
        while waiting:
            run = min(waiting, size - read_pos)
            keep = min(run, target - taken)
            if keep > 0:
                raws.append(ring[read_pos:read_pos + keep].copy())
                if plan["tagged"]:
                    tags.append(tag_ring[read_pos:read_pos + keep].copy())
                taken += keep
            read_pos = (read_pos + run) % size
            waiting -= run
            A.take_samples(run)

    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(B.doScan(None)), name="kdusb-scan", daemon=True)
    start = time.monotonic()
    thread.start()
    stop_sent = interrupted = False
    next_progress = start
    try:
        while thread.is_alive():
            drain()
            if not stop_sent and (taken >= target or (stop is not None and stop())):
                interrupted = taken < target
                A.request_stop()
                stop_sent = True
            now = time.monotonic()
            if progress is not None and now >= next_progress:
                progress(ScanProgress(taken, now - start, A.samples_waiting(), size))
                next_progress = now + 0.2
            time.sleep(0.005)
    except BaseException:  # Ctrl-C, or the progress callback failed: end the scan cleanly first
        A.request_stop()
        while thread.is_alive():
            drain()
            thread.join(0.005)
        raise
    thread.join()
    drain()

    raw = np.concatenate(raws) if raws else np.zeros(0, dtype=np.int32)
    if plan["tagged"]:
        tag = np.concatenate(tags) if tags else np.zeros(0, dtype=np.uint8)
    else:
        tag = (np.arange(len(raw)) % plan["channels"]).astype(np.uint8)
    return ScanResult(raw=raw, volts=volts(raw), tags=tag, rate=rate, channels=plan["channels"],
                      end=_classify_end(outcome[0] if outcome else None, stop_sent),
                      device_confirmed_end=bool(A.flag(B.fGotCorrectEndScanCodes)), interrupted=interrupted,
                      settings=plan)


def _classify_end(result, stop_sent):
    if result and C.cast(result, C.POINTER(C.c_int32))[0] == -1:
        return "usb-error" if B.fBadScanEnd.value and B.scanStruct.iScanStarted == 0 else "start-failed"
    if B.fPossibleScanPower_Err.value:
        return "read-time-limit"
    if B.scanStruct.fLocalBufferWrap:
        return "local-overflow"
    # No time limit is set, so a normal end nobody asked for is the device's overflow.
    return "requested" if stop_sent else "device-overflow"
