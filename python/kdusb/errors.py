# SPDX-License-Identifier: MIT
"""The package's exceptions.

Bad arguments raise the built-in ValueError or TypeError before anything is
sent to the device; the types below are for what the device, the bus or the
library did.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from .ends import ScanEnd
    from .scan_result import ScanResult


class KdusbError(Exception):
    """A failed operation. `status` is the libusb status (0 when no USB call
    failed, e.g. the device's reply was not the expected one), `name` its
    libusb name; for a scan or a stream that did not end as asked, `end` is
    how it ended (the same ScanEnd from Device.scan() and Device.stream()) and
    `result` the partial ScanResult of a scan (None for a stream)."""

    def __init__(self, message: str, status: int = 0, result: Optional[ScanResult] = None,
                 end: Optional[ScanEnd] = None) -> None:
        from . import _usb  # libusb is loaded only when an error needs its names

        self.status = status
        self.name = _usb.error_name(status) if status else "LIBUSB_SUCCESS"
        self.result = result
        self.end = end
        super().__init__(f"{message}: {self.name} ({status})" if status else message)


class DeviceBusyError(KdusbError):
    """The device is in use by another program (or another open of this
    one): nothing was sent to it. The text is the library's line naming the
    device and, where it can be found, the holder's PID and program."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        from . import _usb

        self.status = status
        self.name = _usb.error_name(status)


class ScanRunningError(KdusbError):
    """An operation, or a second scan, was asked for while a scan runs (from a
    progress callback or from another thread). Nothing was sent."""


class ScanInterrupted(KeyboardInterrupt):
    """Ctrl-C during Device.scan() or inside the `with` block of a
    Device.stream(). The scan was ended cleanly first, and the device
    confirmed the end; `end` is ScanEnd.INTERRUPTED (or the end that the scan
    had reached by itself when Ctrl-C came after it), as the result's or the
    stream's own. `result` holds every sample that scan() took (None for a
    stream: the blocks were given). Uncaught, it stops the program as any
    Ctrl-C does. (A Ctrl-C whose end the device did not confirm raises
    KdusbError instead, with the end ScanEnd.UNCONFIRMED_END.)"""

    def __init__(self, message: str, end: ScanEnd, result: Optional[ScanResult] = None) -> None:
        super().__init__(message)
        self.end = end
        self.result = result
