# SPDX-License-Identifier: MIT
"""kdusb: the USB data-acquisition devices of the family, from Python.

In short::

    import kdusb
    print(kdusb.list_devices())
    with kdusb.Device(serial="KD0002", rate=4000) as dev:
        print(dev.read_volts())
        with dev.stream(channels=4) as s:     # until stopped
            for block in s:                     # block.volts: shape (groups, 4)
                ...
        raw, volts, tags = dev.scan(channels=4, seconds=2)   # a stream collected into arrays
    rec = kdusb.load("run.h5")      # a file kdusb or the package wrote: rec.volts (groups, channels), rec.time

The library is found through KDUSB_LIBRARY, then the install location, then
the build tree. It is loaded, and its records checked against the header,
when the first name below that needs it is used; `import kdusb` alone needs
no library (kdusb.plot and kdusb.load, for two, do not).
"""
from __future__ import annotations

import importlib
import os
import re
from typing import TYPE_CHECKING, Any, List

from ._library import LibraryError
from .errors import DeviceBusyError, KdusbError, ScanInterrupted, ScanRunningError

if TYPE_CHECKING:
    from .device import Device, DeviceInfo, achievable_rate, list_devices
    from .collect import ScanProgress
    from .ends import ScanEnd
    from .files import load
    from .multi import MultiStream, stream_all
    from .recording import Recording, Recordings
    from .scan_result import ScanPlan, ScanResult
    from .stream import Block, Stream, volts
    from .trigger import Trigger

__all__ = ["Block", "Device", "DeviceBusyError", "DeviceInfo", "KdusbError", "LibraryError", "MultiStream", "Recording",
           "Recordings",
           "ScanEnd", "ScanInterrupted", "ScanPlan", "ScanProgress", "ScanResult", "ScanRunningError", "Stream", "Trigger",
           "achievable_rate", "list_devices", "load", "stream_all", "volts", "__version__"]

# The names that need the library, by the module that defines them: loaded when first used.
_LOADED_FROM = {"Device": "device", "DeviceInfo": "device", "achievable_rate": "device", "list_devices": "device",
                "MultiStream": "multi", "stream_all": "multi", "Block": "stream", "Stream": "stream", "volts": "stream", "ScanEnd": "ends",
                "ScanPlan": "scan_result", "ScanResult": "scan_result", "ScanProgress": "collect",
                "Trigger": "trigger", "load": "files", "Recording": "recording", "Recordings": "recording"}  # the last three need no library


def _version() -> str:
    try:
        from ._layout import VERSION

        return str(VERSION)
    except ImportError:  # the source tree: the project's version is in its top CMakeLists.txt
        top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
        try:
            with open(top, encoding="utf-8") as f:
                found = re.search(r"project\(\s*KD_USB2\s+VERSION\s+([0-9.]+)", f.read())
        except OSError:
            found = None
        return found.group(1) if found else "0+unknown"


__version__: str = _version()


def __dir__() -> List[str]:
    """The module's names, those loaded with the library included (for dir() and the reference)."""
    return sorted(set(globals()) | set(_LOADED_FROM))


def __getattr__(name: str) -> Any:
    if name in _LOADED_FROM:
        return getattr(importlib.import_module(f".{_LOADED_FROM[name]}", __name__), name)
    raise AttributeError(f"module 'kdusb' has no attribute {name!r}")
