# SPDX-License-Identifier: MIT
"""The few libusb calls the package makes itself: error names, and the bus
number, address and descriptor of the devices in the library's list."""
import ctypes as C

from ._library import load_system

_lib = load_system("libusb-1.0.so.0", "libusb-1.0, which libKD_USB2 uses")


class DeviceDescriptor(C.Structure):
    _fields_ = [
        ("bLength", C.c_uint8), ("bDescriptorType", C.c_uint8), ("bcdUSB", C.c_uint16),
        ("bDeviceClass", C.c_uint8), ("bDeviceSubClass", C.c_uint8), ("bDeviceProtocol", C.c_uint8),
        ("bMaxPacketSize0", C.c_uint8), ("idVendor", C.c_uint16), ("idProduct", C.c_uint16),
        ("bcdDevice", C.c_uint16), ("iManufacturer", C.c_uint8), ("iProduct", C.c_uint8),
        ("iSerialNumber", C.c_uint8), ("bNumConfigurations", C.c_uint8),
    ]


_lib.libusb_error_name.restype, _lib.libusb_error_name.argtypes = C.c_char_p, [C.c_int]
_lib.libusb_get_device_descriptor.argtypes = [C.c_void_p, C.POINTER(DeviceDescriptor)]
_lib.libusb_get_bus_number.restype, _lib.libusb_get_bus_number.argtypes = C.c_uint8, [C.c_void_p]
_lib.libusb_get_device_address.restype, _lib.libusb_get_device_address.argtypes = C.c_uint8, [C.c_void_p]
_lib.libusb_open.argtypes = [C.c_void_p, C.POINTER(C.c_void_p)]
_lib.libusb_close.restype, _lib.libusb_close.argtypes = None, [C.c_void_p]

LIBUSB_ERROR_ACCESS = -3


def error_name(status):
    return _lib.libusb_error_name(status).decode()


def descriptor(device):
    d = DeviceDescriptor()
    status = _lib.libusb_get_device_descriptor(device, C.byref(d))
    return status, d


def bus_and_address(device):
    return _lib.libusb_get_bus_number(device), _lib.libusb_get_device_address(device)


def open_status(device):
    """libusb's status for opening `device` (the device is closed again)."""
    handle = C.c_void_p()
    status = _lib.libusb_open(device, C.byref(handle))
    if status == 0:
        _lib.libusb_close(handle)
    return status
