# SPDX-License-Identifier: MIT
"""How a scan or a stream ends: ScanEnd, the package's name for each of the
library's ends, with its words."""
from __future__ import annotations

from enum import Enum
from typing import Dict

from . import _binding as B


class ScanEnd(str, Enum):
    """How a scan or a stream ended. Equal to its text (ScanEnd.SAMPLE_COUNT ==
    "sample_count"), the library's name for it (KD_ScanEndName) and the one
    that kdusb writes at the end of its files; INTERRUPTED, for Ctrl-C, is
    kdusb's too. Device.scan() and Device.stream() give the same end for the
    same event."""

    REQUESTED = "requested"              #: the host stopped it: stop(), leaving the loop, scan()'s stop callback
    SAMPLE_COUNT = "sample_count"        #: the samples asked for arrived (samples= or seconds=)
    TIME_LIMIT = "time_limit"            #: the library's time limit passed
    INTERRUPTED = "interrupted"          #: Ctrl-C (ScanInterrupted); the samples until then are kept
    LOCAL_OVERFLOW = "local_overflow"    #: the host did not take the samples in time: the library's ring overflowed
    DEVICE_OVERFLOW = "device_overflow"  #: the device's buffer overflowed
    READ_TIME_LIMIT = "read_time_limit"  #: a read took longer than the read-time limit
    USB_ERROR = "usb_error"              #: a read failed or timed out
    DEVICE_GONE = "device_gone"          #: the device was unplugged, also during the end-scan exchange
    START_REFUSED = "start_refused"      #: the library refused the settings, or the scan start command failed
    UNCONFIRMED_END = "unconfirmed_end"  #: the device echoed neither end-scan command: it may still be streaming

    def __str__(self) -> str:
        return self.value

    @property
    def description(self) -> str:
        """The end in words."""
        return _END_TEXT[self]

    @property
    def as_asked(self) -> bool:
        """The end was one the host asked for, the data up to it are whole, and the device has stopped."""
        return self in (ScanEnd.REQUESTED, ScanEnd.INTERRUPTED, ScanEnd.SAMPLE_COUNT, ScanEnd.TIME_LIMIT)


# The sentences kdusb's summary gives, less whether the device confirmed the end.
_END_TEXT = {
    ScanEnd.REQUESTED: "stopped on request",
    ScanEnd.SAMPLE_COUNT: "the samples asked for arrived",
    ScanEnd.TIME_LIMIT: "the time limit passed",
    ScanEnd.INTERRUPTED: "stopped by Ctrl-C",
    ScanEnd.LOCAL_OVERFLOW: "the host's buffer overflowed (the host did not take the samples in time)",
    ScanEnd.DEVICE_OVERFLOW: "the device's buffer overflowed (the reads did not keep pace with the device)",
    ScanEnd.READ_TIME_LIMIT: "a read took longer than the read-time limit",
    ScanEnd.USB_ERROR: "a USB read failed or timed out",
    ScanEnd.DEVICE_GONE: "the device was disconnected",
    ScanEnd.START_REFUSED: "the library refused the settings, or the scan start command failed",
    ScanEnd.UNCONFIRMED_END: "the device did not confirm the end (it echoed neither end-scan command) and may "
                             "still be streaming",
}


def _library_ends() -> Dict[int, ScanEnd]:
    """The library's KD_ScanEnd values, by the names KD_ScanEndName gives them (the package's own)."""
    ends: Dict[int, ScanEnd] = {}
    for value in range(1, 64):
        name = B.KD_ScanEndName(value).decode()
        if name == "unknown":
            break
        ends[value] = ScanEnd(name)
    return ends


FROM_LIBRARY: Dict[int, ScanEnd] = _library_ends()  #: the library's KD_ScanEnd values, by their number
