"""Finding and loading the telvar shared library.

The places are tried in this order: the path given to load_library(), the
path in TELVAR_LIBRARY, the copy inside this package (pip install), the
library of the tree this package was installed with (cmake --install), and
last the dynamic loader's own search for libtelvar.so.0.
"""

from __future__ import annotations

import ctypes
import os
from typing import List, Optional, Sequence, Tuple, Union

SONAME = "libtelvar.so.0"
ENVIRONMENT_VARIABLE = "TELVAR_LIBRARY"

PathArg = Union[str, "os.PathLike[str]"]

_HERE = os.path.dirname(os.path.abspath(__file__))


class LibraryNotFoundError(OSError):
    """The telvar shared library could not be found or loaded."""


# Shown in tracebacks as the package's own error.
LibraryNotFoundError.__module__ = "telvar"


def _installed_library() -> Optional[str]:
    """The library of the tree this package came with, when cmake --install
    put the package there (it writes _installed.py beside this file)."""
    try:
        from . import _installed  # type: ignore[attr-defined]
    except ImportError:
        return None
    relative: str = _installed.LIBRARY
    return os.path.normpath(os.path.join(_HERE, relative))


def candidates() -> List[Tuple[str, str]]:
    """The places looked in without an explicit path, each as (place, what
    to load), in order."""
    places = [("the copy inside the package", os.path.join(_HERE, SONAME))]
    installed = _installed_library()
    if installed is not None:
        places.append(("the installed tree", installed))
    places.append(("the dynamic loader's search path", SONAME))
    return places


def _open(target: str) -> ctypes.CDLL:
    return ctypes.CDLL(target)


def _explicit(path: PathArg, source: str) -> ctypes.CDLL:
    target = os.fspath(path)
    try:
        return _open(target)
    except OSError as e:
        raise LibraryNotFoundError(
            f"cannot load the telvar library from {target} ({source}): {e}") from None


def open_library(path: Optional[PathArg]) -> Tuple[ctypes.CDLL, str]:
    """Loads the library and returns it with the path or name it came from.

    An explicit path (argument or TELVAR_LIBRARY) is used alone: when it
    fails, the error says why rather than falling back to another copy.
    """
    if path is not None:
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"path must be a str or os.PathLike, not {type(path).__name__}")
        return _explicit(path, "the path given to load_library()"), os.fspath(path)
    env = os.environ.get(ENVIRONMENT_VARIABLE)
    if env:
        return _explicit(env, ENVIRONMENT_VARIABLE), env
    looked: List[str] = []
    for place, target in candidates():
        if os.path.isabs(target) and not os.path.exists(target):
            looked.append(f"{target} ({place}): not there")
            continue
        try:
            return _open(target), target
        except OSError as e:
            looked.append(f"{target} ({place}): {e}")
    raise LibraryNotFoundError(_not_found_message(looked))


def _not_found_message(looked: Sequence[str]) -> str:
    lines = [f"cannot find the telvar library ({SONAME}). Looked in:"]
    lines += [f"  {ENVIRONMENT_VARIABLE}: not set"]
    lines += [f"  {entry}" for entry in looked]
    lines += [
        f"Point {ENVIRONMENT_VARIABLE} at the library (for instance "
        f"{ENVIRONMENT_VARIABLE}=build/libtelvar.so), call telvar.load_library(path), "
        "or install the package with the library inside: pip install ./python",
    ]
    return "\n".join(lines)
