# SPDX-License-Identifier: MIT
"""kdusb.Device: one device of the family, as a context manager, and its scans."""
from __future__ import annotations

import ctypes as C
import math
import numbers
from contextlib import contextmanager
from dataclasses import dataclass
from types import TracebackType
from typing import Iterator, List, Optional, Type, Union

from . import _binding as B
from . import _log
from ._activity import Activity, Port
from ._library import generated
from .errors import DeviceBusyError, KdusbError, ScanInterrupted
from .collect import ProgressCallback, ScanProgress, StopCallback, collect
from .ends import ScanEnd
from .scan_result import FloatArray, Int32Array, ScanPlan, ScanResult, UInt8Array
from .stream import Stream, default_block, end_error, volts
from .trigger import Trigger, plan_trigger

__all__ = ["Device", "DeviceInfo", "ScanEnd", "ScanPlan", "ScanProgress", "ScanResult", "Stream", "achievable_rate",
           "list_devices", "volts", "FloatArray", "Int32Array", "UInt8Array"]

_layout = generated("_layout")

MIN_RATE_HZ: float = _layout.MIN_RATE_HZ
MAX_RATE_HZ: float = _layout.MAX_RATE_HZ
MAX_PACKETS_PER_READ: int = _layout.MAX_PACKETS_PER_READ
ZERO_VOLTS_CODE: int = _layout.ZERO_VOLTS_CODE
VOLTS_PER_COUNT: float = _layout.VOLTS_PER_COUNT
SCAN_CODE: int = _layout.SCAN_CODE
TAGGED_SCAN_CODE: int = _layout.TAGGED_SCAN_CODE
MAX_CHANNELS: int = _layout.MAX_CHANNELS
MAX_TAGGED_CHANNELS: int = _layout.MAX_TAGGED_CHANNELS
DAC_COUNTS_PER_VOLT: float = _layout.DAC_COUNTS_PER_VOLT
DAC_TOP_CODE: int = _layout.DAC_TOP_CODE
DAC_MAX_REQUEST_VOLTS: float = _layout.DAC_MAX_REQUEST_VOLTS  # reaches the top code, as kdusb's limit
MAX_RING_SAMPLES = 2**32 - 1  # the library counts the ring in 32 bits
MAX_SCAN_SAMPLES = 2**64 - 1  # a scan's count, as kdusb takes it
MAX_SCAN_SECONDS = 1e9  # beyond it the sample count of a scan would not be exact
_CALIBRATIONS = {"system": 2, "offset": 0, "fullscale": 1}  # KD_Calibration values
_DEVICE_LIST_TRIES = 5   # devices may come and go between counting and listing


# ---- arguments ------------------------------------------------------------------------------
def _integer(name: str, value: object, low: Optional[int] = None, high: Optional[int] = None,
             what: Optional[str] = None) -> int:
    """`value` as an int in low..high (None: no bound): TypeError for what is not
    an integer, ValueError out of range."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    number = int(value)
    if (low is not None and number < low) or (high is not None and number > high):
        raise ValueError(what or f"{name} {number} is outside {low} to {high}")
    return number


def _real(name: str, value: object) -> float:
    """`value` as a float that is a number: TypeError otherwise, ValueError for NaN."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    number = float(value)
    if math.isnan(number):
        raise ValueError(f"{name} is not a number (nan)")
    return number


def _rate(hz: object) -> float:
    rate = _real("rate", hz)
    if not MIN_RATE_HZ <= rate <= MAX_RATE_HZ:
        raise ValueError(f"rate {rate:g} Hz is outside the device's range, {MIN_RATE_HZ:g} to {MAX_RATE_HZ:g} Hz")
    return rate


# ---- what needs no open device ----------------------------------------------------------------
@dataclass(frozen=True)
class DeviceInfo:
    """A device of the family on the bus, as list_devices() reports it."""

    number: int      #: the device number (bcdDevice, also its firmware release)
    bus: int         #: USB bus number
    address: int     #: address on that bus
    port_path: str   #: "BUS-PORT[.PORT...]", e.g. "1-2.3"; "" if unknown
    serial: str      #: serial number string; "" if none or unreadable
    product: str     #: product string; "" likewise

    def __str__(self) -> str:
        serial = f", serial {self.serial}" if self.serial else ""
        return f"device {self.number} at {self.bus}:{self.address}{serial}"


def list_devices() -> List[DeviceInfo]:
    """The devices of the family on the bus, in bus order (whether open or not)."""
    return _list_devices()


def _list_devices(room: int = 8) -> List[DeviceInfo]:
    for _ in range(_DEVICE_LIST_TRIES):
        entries = (B.KD_DeviceInfo * room)()
        count = int(B.KD_ListDevices(entries, room))
        if count < 0:
            raise KdusbError("cannot list the USB devices", int(B.iRetCode.value))
        if count <= room:
            return [DeviceInfo(e.usNumber, e.bBus, e.bAddress, _text(e.szPortPath), _text(e.szSerial),
                               _text(e.szProduct)) for e in entries[:count]]
        room = count + 4
    raise KdusbError(f"the device list kept changing while it was read ({_DEVICE_LIST_TRIES} tries)")


def _text(field: bytes) -> str:
    return field.decode("utf-8", errors="replace")


# The package's names for the fields of the library's refusals.
_OPTION_OF_FIELD = {"dblRate": "rate", "iChannels": "channels", "iScanCode": "scan_code",
                    "iPacketsPerRead": "packets_per_read", "uiRingSamples": "ring_samples"}


def check_stream_config(rate: float, channels: int, tagged: bool = False, packets_per_read: int = 0,
                        ring_samples: int = 0) -> B.KD_StreamSettings:
    """The settings the library's stream would run with at `rate` (0 for the packets
    or the ring: its defaults), by the library's own rule (KD_StreamCheckConfig).
    ValueError with the library's reason, in this package's names, when it refuses them."""
    config = B.KD_StreamConfig(dblRate=rate, iChannels=channels, iPacketsPerRead=packets_per_read,
                               uiRingSamples=ring_samples, fTagged=1 if tagged else 0)
    settings = B.KD_StreamSettings()
    if not B.KD_StreamCheckConfig(C.byref(config), rate, C.byref(settings)):
        field = settings.szField.decode()
        reason = settings.szReason.decode(errors="replace")
        if field and reason.startswith(field):
            reason = _OPTION_OF_FIELD.get(field, field) + reason[len(field):]
        raise ValueError(reason)
    return settings


def achievable_rate(hz: float) -> float:
    """The rate the device runs at for a request in Hz (no device needed)."""
    rate = C.c_double(_rate(hz))
    B.EX_GetCalculatedRate(0, C.byref(rate))
    return float(rate.value)


class Device:
    """A device of the family, opened on entry to a `with` block (or by open()).

    Choose it by at most one of: `number` (the first device with that device
    number), `serial` (its serial number string), or `bus` and `address`
    together; with none, the first device of the family on the bus.

    Opening signs on only a fresh device, as kdusb does: one that refuses
    the library's connect check (just powered, or reset). A device that
    accepts it was signed on by an earlier program and is used as it is: its
    digital outputs, DAC and selected channel stay. `signon=True` signs on
    always (a sign-on resets the device's port: digital outputs, DAC and
    selected channel); `signon=False` never does, and a fresh device then
    refuses the operations.

    A sign-on programs `rate` (Hz, default 1000). Without one the device's
    rate is unknown (`rate` None) until set_rate(), or until a scan or a
    stream, which first program `rate` (kdusb's scan does the same).

    Each Device opens its device on a handle of its own, so several Device
    objects live in one process, each driving its own device, and stream at
    the same time (see also kdusb.stream_all()). A device is held by one
    opener: a second open of the same device, in this program or another,
    raises DeviceBusyError. `verbose=True` turns on the library's
    diagnostics: they go to logging.getLogger("kdusb") at level INFO (to
    standard error when the program has set up no logging), never to the
    program's standard output.
    """

    _verbose_open = 0  # open devices with verbose=True: the library prints while there is one

    def __init__(self, number: Optional[int] = None, *, serial: Optional[str] = None, bus: Optional[int] = None,
                 address: Optional[int] = None, rate: float = 1000.0, signon: Optional[bool] = None,
                 verbose: bool = False) -> None:
        self.requested_number = None if number is None else _integer("number", number, 0, 0xFFFF)
        if serial is not None and not isinstance(serial, str):
            raise TypeError(f"serial must be a str, not {type(serial).__name__}")
        if serial == "":
            raise ValueError("serial must not be empty")
        self.requested_serial = serial
        self.requested_bus = None if bus is None else _integer("bus", bus, 1, 255)
        self.requested_address = None if address is None else _integer("address", address, 1, 127)
        if (bus is None) != (address is None):
            raise ValueError("give bus and address together")
        chosen = [n for n, v in (("number", number), ("serial", serial), ("bus and address", bus)) if v is not None]
        if len(chosen) > 1:
            raise ValueError(f"choose the device by one of number, serial, or bus and address, not by "
                             f"{' and '.join(chosen)}")
        self.requested_rate = _rate(rate)
        self.signon = None if signon is None else bool(signon)
        self._signed_on = False
        self.verbose = bool(verbose)
        self._number: Optional[int] = None
        self._rate: Optional[float] = None
        self._info: Optional[DeviceInfo] = None
        self._handle: Optional[int] = None  # the library's KD_Device, while open
        self._activity = Activity()

    @property
    def number(self) -> Optional[int]:
        """The number (bcdDevice) of the device this object opened; None until it has been opened."""
        return self._number

    @property
    def rate(self) -> Optional[float]:
        """The rate in Hz the device runs at, all channels together: the
        achievable rate of the sign-on or of the last set_rate(). None until the
        device has been opened, and after an open that did not sign on (see
        signed_on) until set_rate() or a scan or stream."""
        return self._rate

    @property
    def signed_on(self) -> bool:
        """True when opening signed the device on (it was fresh, or signon=True);
        False when it was used with the settings an earlier program left."""
        return self._signed_on

    @property
    def info(self) -> Optional[DeviceInfo]:
        """The device this object opened, as list_devices() reports it; None until it has been opened."""
        return self._info

    def __repr__(self) -> str:
        if self._info is not None:
            serial = f", serial {self._info.serial!r}" if self._info.serial else ""
            where = f"<kdusb.Device {self._info.number} at bus {self._info.bus} address {self._info.address}{serial}"
            if self._handle is None:
                return where + ": closed>"
            rate = f"{self._rate:g} Hz" if self._rate is not None else "unknown (opened without a sign-on)"
            return where + f": open, rate {rate}>"
        if self.requested_serial is not None:
            chosen = f"serial={self.requested_serial!r}"
        elif self.requested_bus is not None:
            chosen = f"bus={self.requested_bus}, address={self.requested_address}"
        elif self.requested_number is not None:
            chosen = f"number={self.requested_number}"
        else:
            chosen = "the first of the family"
        opening = {True: f"sign-on at {self.requested_rate:g} Hz", False: "no sign-on",
                   None: f"sign-on at {self.requested_rate:g} Hz if fresh"}[self.signon]
        return f"<kdusb.Device {chosen}: not open; {opening} when opened>"

    # ---- opening and closing ---------------------------------------------------------------
    def __enter__(self) -> "Device":
        self.open()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def open(self) -> None:
        """Opens the chosen device, and signs it on if it is fresh (or signon=True; never with signon=False)."""
        if self._handle is not None:
            raise KdusbError(f"device {self.number} is open already in this Device")
        with self._activity.exchange("opening a device"):
            rate = achievable_rate(self.requested_rate)
            target = self._choose(_list_devices())
            status = C.c_int32(0)
            debug = 1 if self.verbose else 0
            if self.verbose:
                _log.show_on_standard_error()
                B.AllowPrintf(1)
            if self.requested_number is not None:
                handle = B.KD_DeviceOpen(target.number, 0, 0, None, debug, C.byref(status))
            else:
                handle = B.KD_DeviceOpen(0, target.bus, target.address, None, debug, C.byref(status))
            if not handle:
                self._quiet_again()
                why = (B.KD_OpenFailure() or b"").decode("utf-8", errors="replace")
                if status.value == _usb_status("LIBUSB_ERROR_BUSY") and why:
                    raise DeviceBusyError(why, status.value)
                hint = ("; install the udev rules or join the plugdev group (README, \"Using a real device\")"
                        if status.value == _usb_status("LIBUSB_ERROR_ACCESS") else "")
                raise KdusbError(f"cannot open {target}" + (hint and f"{hint}; libusb says"), status.value)
            Device._verbose_open += 1 if self.verbose else 0
            # The connect check tells a device signed on by an earlier program from a fresh one.
            signed_on = self.signon is not True and bool(B.KD_DeviceCheckSignedOn(handle))
            sign_on = self.signon is True or (self.signon is None and not signed_on)
            if sign_on and not B.KD_DeviceSignOn(handle, rate):
                failed = int(B.KD_DeviceStatus(handle))
                self._close_handle(handle)
                raise KdusbError(f"sign-on to device {target.number} at {rate:g} Hz failed"
                                 + ("" if failed else " (the device's reply was not the expected one)"), failed)
            self._handle = handle
            self._number, self._info = target.number, target
            self._rate = rate if sign_on else None
            self._signed_on = sign_on

    def _close_handle(self, handle: int) -> None:
        B.KD_DeviceClose(handle)
        Device._verbose_open -= 1 if self.verbose else 0
        self._quiet_again()

    @staticmethod
    def _quiet_again() -> None:
        if Device._verbose_open <= 0:
            B.AllowPrintf(0)

    def __del__(self) -> None:
        # A Device dropped while open lets its device go.
        if getattr(self, "_handle", None) is not None:
            try:
                self.close()
            except Exception:  # noqa: BLE001 - a finalizer must not raise
                pass

    def _choose(self, entries: List[DeviceInfo]) -> DeviceInfo:
        if not entries:
            raise KdusbError(f"no device of the family (vendor id 0x{B.VENDOR_ID:04x}) is on the USB bus")
        present = "; ".join(str(e) for e in entries)
        if self.requested_serial is not None:
            matches = [e for e in entries if e.serial == self.requested_serial]
            if len(matches) > 1:
                raise KdusbError(f"serial {self.requested_serial!r} is not unique on the bus: "
                                 + "; ".join(str(e) for e in matches) + "; choose by bus and address")
            wanted = f"serial {self.requested_serial!r}"
        elif self.requested_bus is not None:
            matches = [e for e in entries if (e.bus, e.address) == (self.requested_bus, self.requested_address)]
            wanted = f"bus {self.requested_bus}, address {self.requested_address}"
        else:
            number = entries[0].number if self.requested_number is None else self.requested_number
            matches = [e for e in entries if e.number == number]
            wanted = f"device number {number}"
        if not matches:
            raise KdusbError(f"no device of the family with {wanted} is on the bus (devices of the family: "
                             f"{present})")
        return matches[0]

    def close(self) -> None:
        """Closes the device (a stream of it is stopped first); nothing happens if it is not open."""
        handle = self._handle
        if handle is not None:
            with self._activity.exchange(f"closing device {self.number}"):
                self._handle = None
                self._close_handle(handle)

    @property
    def serial(self) -> Optional[str]:
        """The serial number string of the device this object opened ("" if it has none); None until then."""
        return self._info.serial if self._info else None

    # ---- single operations -----------------------------------------------------------------
    def _check(self, ok: int, what: str) -> None:
        if not ok:
            status = int(B.KD_DeviceStatus(self._handle))
            hint = ("" if self.signon is not False or status else
                    " (it was opened without a sign-on, and a device not signed on since power-on or reset "
                    "refuses; open it with signon=True)")
            raise KdusbError(f"{what} on device {self.number} failed{hint}", status)

    @contextmanager
    def _exchange(self, what: str) -> Iterator[int]:
        """Around every exchange: the device must be open and no scan of it running; yields its handle."""
        if self._handle is None:
            raise KdusbError("the device is not open (use it in a with block, or call open())")
        with self._activity.exchange(what):
            assert self._handle is not None
            yield self._handle

    def read_volts(self, channel: Optional[int] = None) -> float:
        """One conversion in volts, of `channel` (0 to 15) if given, else of the selected one."""
        if channel is not None:
            _integer("channel", channel, 0, 15)
        with self._exchange("reading a conversion") as handle:
            if channel is not None:
                self.select_channel(channel)
            v = C.c_double()
            self._check(B.KD_DeviceReadVolts(handle, C.byref(v)), "reading a conversion")
            return float(v.value)

    def digital_inputs(self) -> int:
        """The four digital inputs, as a number 0 to 15."""
        with self._exchange("reading the digital inputs") as handle:
            inputs = C.c_ubyte()
            self._check(B.KD_DeviceReadDigitalInputs(handle, C.byref(inputs)), "reading the digital inputs")
            return int(inputs.value)

    def set_digital_outputs(self, value: int) -> None:
        """Sets the eight digital outputs from a byte (0 to 255)."""
        byte = _integer("digital outputs", value, 0, 255, f"digital outputs {value} is not a byte (0 to 255)")
        with self._exchange("setting the digital outputs") as handle:
            self._check(B.KD_DeviceSetDigitalOutputs(handle, byte), "setting the digital outputs")

    def set_dac(self, volts: float) -> float:
        """Sets the analog output, 0 to 5.00092 V (the top code, 16383); returns
        the volts of the code it was set to. The DAC steps by 1/3276 V and a
        request is truncated to a step: 5.0009 sets 5.0006 V (code 16382)."""
        wanted = _real("DAC voltage", volts)
        if not 0.0 <= wanted <= DAC_MAX_REQUEST_VOLTS:
            raise ValueError(f"DAC voltage {wanted:g} V is outside the DAC's range, 0 to {DAC_MAX_REQUEST_VOLTS:g} V")
        with self._exchange("setting the DAC") as handle:
            self._check(B.KD_DeviceSetDAC(handle, wanted), "setting the DAC")
            return min(int(wanted * DAC_COUNTS_PER_VOLT), DAC_TOP_CODE) / DAC_COUNTS_PER_VOLT

    def select_channel(self, channel: int) -> int:
        """Selects the input channel (0 to 15); returns the digital inputs read after it."""
        chosen = _integer("channel", channel, 0, 15)
        with self._exchange("selecting the channel") as handle:
            self._check(B.KD_DeviceSelectChannel(handle, chosen), "selecting the channel")
            inputs = C.c_ubyte()
            self._check(B.KD_DeviceReadDigitalInputs(handle, C.byref(inputs)), "reading the digital inputs")
            return int(inputs.value)

    def calibrate(self, kind: str = "system") -> None:
        """Runs the "system", "offset" or "fullscale" calibration (channel 0 is selected afterwards)."""
        if not isinstance(kind, str):
            raise TypeError(f"calibration must be a str, not {type(kind).__name__}")
        if kind not in _CALIBRATIONS:
            raise ValueError(f"calibration {kind!r} is not one of {', '.join(_CALIBRATIONS)}")
        with self._exchange(f"the {kind} calibration") as handle:
            self._check(B.KD_DeviceCalibrate(handle, _CALIBRATIONS[kind]), f"the {kind} calibration")

    def set_rate(self, hz: float) -> float:
        """Programs a sample rate in Hz; returns the achievable rate the device now runs at."""
        achievable = achievable_rate(hz)
        with self._exchange("setting the rate") as handle:
            asked = C.c_double(float(hz))
            self._check(B.KD_DeviceSetRate(handle, C.byref(asked)), "setting the rate")
            self._rate = achievable
            self.requested_rate = float(hz)  # the files' requested_rate_hz
            return achievable

    # ---- scanning --------------------------------------------------------------------------
    def plan_scan(self, channels: int, seconds: Optional[float] = None, samples: Optional[int] = None,
                  tagged: bool = False, packets_per_read: Optional[int] = None,
                  ring_samples: Optional[int] = None) -> ScanPlan:
        """The settings scan() would run with, checked (ValueError or TypeError
        for a bad one); nothing is sent. It plans at the device's rate, or at
        `rate` while that is unknown (scan() then programs it). Give either `seconds` of device time (at
        most 1e9) or `samples` (all channels together, at most 2**64 - 1).
        `packets_per_read` defaults to about 10 ms of data per read within the
        read time-out's bound; `ring_samples` (the ring the library fills and
        the host empties) to four seconds of data (at least 65536), and must be
        below 2**32, hold at least one read and take at most half the machine's
        memory. The read sizing and the ring are the library's own rule
        (check_stream_config())."""
        if (seconds is None) == (samples is None):
            raise ValueError("give either seconds or samples")
        return self._plan(channels, seconds, samples, tagged, packets_per_read, ring_samples)

    def _plan(self, channels: int, seconds: Optional[float], samples: Optional[int], tagged: bool,
              packets_per_read: Optional[int], ring_samples: Optional[int]) -> ScanPlan:
        rate = self.rate if self.rate is not None else achievable_rate(self.requested_rate)
        tagged = bool(tagged)
        count = _integer("channels", channels)
        if not -2**31 <= count < 2**31:  # the library's field is 32 bits: its own refusal for the rest
            raise ValueError(f"channels {count} is outside 1 to {MAX_TAGGED_CHANNELS if tagged else MAX_CHANNELS}")
        if seconds is not None and samples is not None:
            raise ValueError("give either seconds or samples, not both")
        # What the library counts in 32 bits, or reads 0 in as "derive it", is refused here; the rest
        # (the channels, the read sizing, the ring) by the library's own rule.
        packets = 0
        if packets_per_read is not None:
            packets = _integer("packets_per_read", packets_per_read)
            if packets == 0 or not -2**31 <= packets < 2**31:  # the rest: the library's refusal
                raise ValueError(f"packets_per_read {packets} is outside 1 to {MAX_PACKETS_PER_READ}")
        ring = 0
        if ring_samples is not None:
            ring = _integer("ring_samples", ring_samples)
            if ring > MAX_RING_SAMPLES:
                raise ValueError(f"ring_samples {ring} is too many: the library counts the ring in 32 bits "
                                 f"(at most {MAX_RING_SAMPLES})")
        settings = check_stream_config(rate, count, tagged, packets, max(ring, 0))
        if ring_samples is not None and ring < 1:
            raise ValueError(f"ring_samples {ring} is less than one read (at least {settings.uiReadSamples})")
        target = 0  # until stopped
        if samples is not None:
            target = _integer("samples", samples)
            if target < 1:
                raise ValueError(f"samples must be at least 1, not {target}")
            if target > MAX_SCAN_SAMPLES:
                raise ValueError(f"samples {target} is more than a scan counts (at most {MAX_SCAN_SAMPLES})")
        elif seconds is not None:
            length = _real("seconds", seconds)
            if not 0 < length < math.inf:
                raise ValueError(f"seconds must be more than 0 and finite, not {length:g}")
            if length > MAX_SCAN_SECONDS:
                raise ValueError(f"seconds {length:g} is more than the longest scan, {MAX_SCAN_SECONDS:g} s")
            target = math.ceil(length * rate / count) * count  # whole scan groups
        return ScanPlan(rate=rate, channels=count, tagged=tagged, samples=target,
                        packets_per_read=settings.iPacketsPerRead, ring_samples=settings.uiRingSamples,
                        scan_code=settings.iScanCode)

    def _port(self) -> Port:
        if self._handle is None or self._number is None:
            raise KdusbError("the device is not open (use it in a with block, or call open())")
        return Port(self._number, self._handle, self._activity, self.serial or f"device {self._number}")

    def _program_rate_if_unknown(self) -> None:
        """A device this object did not sign on runs at a rate it does not know: program `rate`."""
        if self._rate is None:
            self.set_rate(self.requested_rate)

    def stream(self, channels: int, *, samples: Optional[int] = None, seconds: Optional[float] = None,
               tagged: bool = False, block: Optional[int] = None, packets_per_read: Optional[int] = None,
               ring_samples: Optional[int] = None, trigger: Union[str, Trigger, None] = None,
               hysteresis: float = 0.0, pretrigger: Union[int, str, None] = None,
               posttrigger: Union[int, str, None] = None, captures: int = 1) -> Stream:
        """A stream of `channels` channels, to use in a `with` block and iterate
        over: each Block holds `block` whole scan groups (default: about a tenth
        of a second of data; the last block may hold fewer), as raw and volts
        shaped (groups, channels), and tags for a tagged stream.

        It runs until stopped (its stop(), leaving the loop, Ctrl-C), or for
        `samples` samples (all channels together, rounded up to whole groups)
        or `seconds` of device time. Memory stays bounded: the library's ring
        (`ring_samples`, see plan_scan()) and the block in hand. A loop that
        cannot keep up ends the stream with ScanEnd.LOCAL_OVERFLOW (KdusbError
        once the blocks before it are given); it never gets samples that were
        written over. An end that was not asked for raises KdusbError, with the
        end in its `end`, as scan() does for the same end. Ctrl-C inside the
        `with` block ends the stream cleanly and raises ScanInterrupted (a
        KeyboardInterrupt) with the end ScanEnd.INTERRUPTED, as scan() does.
        While the stream is open, every other operation on the device raises
        ScanRunningError. The reads wait with the GIL released, so other
        Python threads run on.

        With a `trigger` (kdusb's --trigger text, such as "ch0>1.0" or "ch2
        falls 0.5", or a kdusb.trigger.Trigger) the stream gives captures
        instead of its whole run: each one `pretrigger` samples before the
        trigger's scan group and `posttrigger` from it on (a count of samples,
        all channels together, or seconds as "0.1s"; by default none before,
        a tenth of a second after), re-armed `captures` times (0: until
        stopped), with `hysteresis` volts. Each block then lies within one
        capture (by default it is the whole capture) and tells it: `capture`,
        `trigger_sample` (its index in the device's stream), `pretrigger`;
        its first_sample and time count the device's stream. `samples` and
        `seconds` then bound the device's stream, captured or not, so that a
        trigger that never comes ends the stream."""
        port = self._port()
        plan = self._plan(channels, seconds, samples, tagged, packets_per_read, ring_samples)
        triggered = plan_trigger(trigger, plan.channels, plan.rate, hysteresis, pretrigger, posttrigger, captures)
        self._program_rate_if_unknown()
        if block is not None:
            groups = _integer("block", block, 1, 1 << 24)
        elif triggered is not None:
            # the library's whole groups before the trigger's and from it on
            groups = -(-triggered.pretrigger // plan.channels) + max(1, -(-triggered.posttrigger // plan.channels))
        else:
            groups = default_block(plan.rate, plan.channels)
        stream = Stream(port, plan, groups, triggered)
        stream.source = {"serial": self.serial or "", "requested_rate": self.requested_rate}
        return stream

    def scan(self, channels: int, seconds: Optional[float] = None, samples: Optional[int] = None,
             tagged: bool = False, progress: Optional[ProgressCallback] = None,
             packets_per_read: Optional[int] = None, ring_samples: Optional[int] = None,
             stop: Optional[StopCallback] = None, trigger: Union[str, Trigger, None] = None,
             hysteresis: float = 0.0, pretrigger: Union[int, str, None] = None,
             posttrigger: Union[int, str, None] = None, captures: int = 1) -> ScanResult:
        """Scans `channels` channels for `seconds` of device time or `samples`
        samples (all channels together) and returns a ScanResult (which also
        unpacks as raw, volts, tags; its shape and grouped() give them by scan
        group); see plan_scan() for the settings. It is a stream collected
        into arrays: for long or endless acquisition use stream().

        `progress(ScanProgress)` is called a few times a second; `stop()`, if
        given, may end the scan early by returning True. Neither may call the
        device: while a scan runs, every other operation raises ScanRunningError.

        Ctrl-C ends the scan cleanly and raises ScanInterrupted (a
        KeyboardInterrupt) with the end ScanEnd.INTERRUPTED and every sample
        taken so far in its `result`, as a stream does. A scan that ends
        otherwise than asked (an overflow, a USB error, an unplugged device,
        an end the device did not confirm) raises KdusbError with the end in
        its `end` and the partial result in its `result`, also after Ctrl-C.

        With a `trigger` (as for stream()) the result holds the captures one
        after another, and `result.captures` tells where each lies and which
        sample triggered it; `seconds` or `samples` bound the device's stream."""
        port = self._port()
        plan = self.plan_scan(channels, seconds, samples, tagged, packets_per_read, ring_samples)
        triggered = plan_trigger(trigger, plan.channels, plan.rate, hysteresis, pretrigger, posttrigger, captures)
        self._program_rate_if_unknown()
        result, ctrl_c = collect(port, plan, progress, stop, triggered)
        if not result.end.as_asked:
            raise end_error("scan", port.number, result.end, result, int(B.KD_DeviceStatus(port.handle)))
        if ctrl_c:
            raise ScanInterrupted(f"scan interrupted after {len(result.raw)} samples", result.end, result)
        return result


def _usb_status(name: str) -> int:
    """A libusb status by name (libusb is loaded only when a failure needs it)."""
    from . import _usb

    return int(getattr(_usb, name))
