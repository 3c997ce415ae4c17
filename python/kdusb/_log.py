# SPDX-License-Identifier: MIT
"""The library's diagnostic lines, routed to logging.getLogger("kdusb")
instead of the program's standard output, without terminal control sequences."""
from __future__ import annotations

import atexit
import ctypes as C
import logging
import re
from typing import Any

LOGGER = logging.getLogger("kdusb")
_CONTROL = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
_CALLBACK = C.CFUNCTYPE(None, C.c_char_p, C.c_void_p)


def _hear(line: bytes, user: object) -> None:
    LOGGER.info("%s", _CONTROL.sub("", line.decode("utf-8", errors="replace")))


_heard = _CALLBACK(_hear)  # kept for the life of the process: the library holds its address


def install(set_callback: Any) -> None:
    """Hands the library's lines to the logger from now on, until the interpreter exits."""
    set_callback(C.cast(_heard, C.c_void_p), None)
    atexit.register(set_callback, None, None)


def show_on_standard_error() -> None:
    """For Device(verbose=True) in a program that has set up no logging: the
    lines are shown on standard error, as they are meant to be seen."""
    if not LOGGER.hasHandlers():
        handler = logging.StreamHandler()
        handler.setFormatter(logging.Formatter("%(message)s"))
        LOGGER.addHandler(handler)
        LOGGER.setLevel(logging.INFO)
