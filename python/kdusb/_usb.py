# SPDX-License-Identifier: MIT
"""libusb's names for its status codes (the package makes no other libusb call)."""
from __future__ import annotations

import ctypes as C

from ._library import load_system

_lib = load_system("libusb-1.0.so.0", "libusb-1.0, which libKD_USB2 uses")
_lib.libusb_error_name.restype, _lib.libusb_error_name.argtypes = C.c_char_p, [C.c_int]

LIBUSB_ERROR_ACCESS = -3
LIBUSB_ERROR_BUSY = -6


def error_name(status: int) -> str:
    """libusb's name of a status, e.g. LIBUSB_ERROR_PIPE for -9."""
    name: bytes = _lib.libusb_error_name(status)
    return name.decode()
