# SPDX-License-Identifier: MIT
"""What a device is doing: the library serves one exchange or one scan of a
device at a time, and refuses exchanges while its scan runs. The package
refuses them first, with the reason, whether they come from a callback, a
stream's loop or another thread. Each open device has its own Activity."""
from __future__ import annotations

import threading
from contextlib import contextmanager
from typing import Callable, Iterator, NamedTuple, Optional

from .errors import KdusbError, ScanRunningError

EXCHANGE_WAIT_S = 30.0  # another thread's exchange is short; a scan's start waits for it this long at most


class Activity:
    def __init__(self) -> None:
        self._state = threading.Lock()       # guards `scanning`, briefly
        self._exchange = threading.RLock()   # held by an exchange while it runs
        self.scanning: Optional[int] = None  # the scanning device's number
        self._starting = False               # between begin_scan() and started()
        self._still_running: Callable[[], bool] = lambda: False
        self._token: object = None

    def _in_force(self) -> bool:
        """Whether the scan still holds the device: while it starts, and then
        for as long as the library's stream really runs. A stream dropped
        without close(), or one that ended by itself, holds nothing."""
        if self.scanning is None:
            return False
        if self._starting or self._still_running():
            return True
        self.scanning = None
        return False

    @contextmanager
    def exchange(self, what: str) -> Iterator[None]:
        with self._state:
            if self._in_force():
                raise ScanRunningError(f"{what} refused: a scan is running on device {self.scanning}; it can "
                                       "start once the scan has ended")
            got = self._exchange.acquire(timeout=EXCHANGE_WAIT_S)
        if not got:
            raise KdusbError(f"{what} refused: another thread's exchange with the device did not end within "
                             f"{EXCHANGE_WAIT_S:g} s")
        try:
            yield
        finally:
            self._exchange.release()

    def begin_scan(self, number: int, still_running: Callable[[], bool]) -> object:
        """Marks a scan (or stream) of device `number` as starting, once no other
        thread's exchange is in progress; every exchange is refused until
        end_scan(), or once started() until `still_running()` says the library's
        stream is over (it must hold no reference to the stream, which may be dropped).
        Returns the scan's token for started() and end_scan(): a scan that is
        over and closed late never ends its successor's."""
        with self._state:
            if self._in_force():
                raise ScanRunningError(f"a second scan refused: a scan is running on device {self.scanning}")
            self.scanning = number
            self._starting = True
            self._still_running = still_running
            token = self._token = object()
        # New exchanges are refused from here on; one already running ends first.
        if not self._exchange.acquire(timeout=EXCHANGE_WAIT_S):
            self.end_scan(token)
            raise KdusbError(f"the scan refused: another thread's exchange with the device did not end "
                             f"within {EXCHANGE_WAIT_S:g} s")
        self._exchange.release()
        return token

    def started(self, token: object) -> None:
        with self._state:
            if token is self._token:
                self._starting = False

    def end_scan(self, token: object) -> None:
        with self._state:
            if token is self._token:
                self.scanning = None
                self._starting = False


class Port(NamedTuple):
    """An open device as its streams and scans use it."""

    number: int        # its device number
    handle: int        # the library's KD_Device
    activity: Activity
    name: str          # its serial, else "device N": how its blocks name it
