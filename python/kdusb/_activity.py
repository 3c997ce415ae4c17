# SPDX-License-Identifier: MIT
"""What the library is doing: it drives one device and one scan at a time, and
refuses exchanges while its scan runs. The package refuses them first, with the
reason, whether they come from a callback, a stream's loop or another thread."""
from __future__ import annotations

import threading
from contextlib import contextmanager
from typing import Iterator, Optional

from .errors import KdusbError, ScanRunningError

EXCHANGE_WAIT_S = 30.0  # another thread's exchange is short; a scan's start waits for it this long at most


class Activity:
    def __init__(self) -> None:
        self._state = threading.Lock()       # guards `scanning`, briefly
        self._exchange = threading.RLock()   # held by an exchange while it runs
        self.scanning: Optional[int] = None  # the scanning device's number

    @contextmanager
    def exchange(self, what: str) -> Iterator[None]:
        with self._state:
            if self.scanning is not None:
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

    def begin_scan(self, number: int) -> None:
        """Marks a scan (or stream) of device `number` as running, once no other
        thread's exchange is in progress; every exchange is refused until end_scan()."""
        with self._state:
            if self.scanning is not None:
                raise ScanRunningError(f"a second scan refused: a scan is running on device {self.scanning}")
            self.scanning = number
        # New exchanges are refused from here on; one already running ends first.
        if not self._exchange.acquire(timeout=EXCHANGE_WAIT_S):
            self.end_scan()
            raise KdusbError(f"the scan refused: another thread's exchange with the device did not end "
                             f"within {EXCHANGE_WAIT_S:g} s")
        self._exchange.release()

    def end_scan(self) -> None:
        with self._state:
            self.scanning = None


activity = Activity()
