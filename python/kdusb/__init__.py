# SPDX-License-Identifier: MIT
"""kdusb: the USB data-acquisition devices of the family, from Python.

    import kdusb
    with kdusb.Device(rate=4000) as dev:
        print(dev.read_volts())
        raw, volts, tags = dev.scan(channels=4, seconds=2)

The library is found through KDUSB_LIBRARY, then the install location, then
the build tree. It is loaded, and its records checked against the header,
when the first name below that needs it is used.
"""
__all__ = ["Device", "KdusbError", "ScanResult", "ScanProgress", "list_devices", "achievable_rate", "volts",
           "LibraryError"]

from .errors import KdusbError  # noqa: E402
from ._library import LibraryError  # noqa: E402


def __getattr__(name):
    if name in __all__:
        from . import device

        return getattr(device, name)
    raise AttributeError(f"module 'kdusb' has no attribute {name!r}")
