# SPDX-License-Identifier: MIT
"""Finding and loading libKD_USB2 (and the libraries the binding needs)."""
import ctypes
import os

from . import _location

SONAME = "libKD_USB2.so.1"


class LibraryError(ImportError):
    """The library is missing, cannot be loaded, or is not the one this package expects."""

    __module__ = "kdusb"


def _candidates():
    """(path, where) in the order of search: KDUSB_LIBRARY, then the install
    location, then the build tree, then the system's library path."""
    explicit = os.environ.get("KDUSB_LIBRARY")
    if explicit:
        yield explicit, "KDUSB_LIBRARY"
        return
    here = os.path.dirname(os.path.abspath(__file__))
    if _location.INSTALLED_LIBRARY:
        yield os.path.normpath(os.path.join(here, _location.INSTALLED_LIBRARY)), "the install location"
    if _location.BUILD_LIBRARY:
        yield _location.BUILD_LIBRARY, "the build tree"
    yield SONAME, "the system's library path"


def load_library():
    """Returns (CDLL, path) of the first library that loads."""
    tried = []
    for path, where in _candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(f"{path} ({where}): no such file")
            continue
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            tried.append(f"{path} ({where}): {e}")
    raise LibraryError("cannot load libKD_USB2; set KDUSB_LIBRARY to its path, or build or install it. Tried: "
                       + "; ".join(tried))


def load_system(name, why):
    try:
        return ctypes.CDLL(name)
    except OSError as e:
        raise LibraryError(f"cannot load {name} ({why}): {e}") from None
