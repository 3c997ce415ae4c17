# SPDX-License-Identifier: MIT
"""The host's side of the scan's shared fields, with real atomic operations.

The scan thread raises uiScansInBuff with an atomic add while the host lowers
it; a plain read-modify-write from Python could lose the scan's additions.
libatomic (part of GCC's runtime) gives the same operations the header's
KD_Scan* helpers use.
"""
from __future__ import annotations

import ctypes as C
from typing import Any

from . import _binding as B
from ._library import load_system

ACQUIRE, RELEASE, ACQ_REL = 2, 3, 4

_lib = load_system("libatomic.so.1", "atomic access to the scan's shared fields")
_load1 = getattr(_lib, "__atomic_load_1")
_load1.restype, _load1.argtypes = C.c_uint8, [C.c_void_p, C.c_int]
_store1 = getattr(_lib, "__atomic_store_1")
_store1.restype, _store1.argtypes = None, [C.c_void_p, C.c_uint8, C.c_int]
_load4 = getattr(_lib, "__atomic_load_4")
_load4.restype, _load4.argtypes = C.c_uint32, [C.c_void_p, C.c_int]
_fetch_sub4 = getattr(_lib, "__atomic_fetch_sub_4")
_fetch_sub4.restype, _fetch_sub4.argtypes = C.c_uint32, [C.c_void_p, C.c_uint32, C.c_int]

_in_buffer = C.addressof(B.scanStruct) + B.ScanControlBlock.uiScansInBuff.offset


def samples_waiting() -> int:
    """Samples the scan has handed over and the host has not taken (KD_ScanSamplesWaiting)."""
    return int(_load4(_in_buffer, ACQUIRE))


def take_samples(count: int) -> None:
    """The host has taken `count` samples (KD_ScanTakeSamples)."""
    _fetch_sub4(_in_buffer, count, ACQ_REL)


def request_stop() -> None:
    """Asks the scan to stop after its next complete group (KD_ScanRequestStop)."""
    _store1(C.addressof(B.fContScanDone), 1, RELEASE)


def flag(variable: Any) -> int:
    """A one-byte flag the scan thread writes (KD_ScanFlag)."""
    return int(_load1(C.addressof(variable), ACQUIRE))
