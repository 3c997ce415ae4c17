# SPDX-License-Identifier: MIT
"""The package's one exception type."""


class KdusbError(Exception):
    """A failed operation. `status` is the libusb status (0 when no USB call
    failed, e.g. the device's reply was not the expected one), `name` its
    libusb name, and `result` the partial ScanResult of a scan that ended early."""

    def __init__(self, message, status=0, result=None):
        from . import _usb  # libusb is loaded only when an error needs its names

        self.status = status
        self.name = _usb.error_name(status) if status else "LIBUSB_SUCCESS"
        self.result = result
        super().__init__(f"{message}: {self.name} ({status})" if status else message)
