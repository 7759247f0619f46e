"""Finding, loading and declaring the Quorvel C library.

The library is loaded once per process: it holds the process's two sides
(the input side and the output side) for its whole life, and it reads its
settings, ``QUORVEL_CONSOLE`` among them, once when it is loaded.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
import threading
from pathlib import Path
from typing import List, Optional

# Sizes and codes of include/quorvel.h.
MAX_BODY = 19934
BUFFER_SIZE = 20000
ATTACH_NAME_SIZE = 55
ATTACH_NAME_MAX = ATTACH_NAME_SIZE - 1
FULL_PATH_LIMIT = 128
REASON_SIZE = 512

OK = 0
ERROR = -1
NO_MESSAGE = -3

INPUT = 0
OUTPUT = 1

IS_WINDOWS = sys.platform == "win32"

_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None
_loaded_path: Optional[str] = None
_loaded_console: Optional[str] = None

_CONSOLE_VALUES = ("stdout", "stderr", "off")


def _library_names() -> List[str]:
    if IS_WINDOWS:
        return ["quorvel.dll"]
    if sys.platform == "darwin":
        return ["libquorvel.1.dylib", "libquorvel.dylib"]
    return ["libquorvel.so.1", "libquorvel.so"]


def _installed_candidates() -> List[Path]:
    """Where ``cmake --install`` puts the library for this environment: the
    prefix of the running Python (a virtual environment included), the
    user's ~/.local, and /usr/local, in that order."""
    folder = "bin" if IS_WINDOWS else "lib"
    prefixes = [Path(sys.prefix)]
    if not IS_WINDOWS:
        prefixes += [Path.home() / ".local", Path("/usr/local")]
    found = []
    for prefix in prefixes:
        for name in _library_names():
            found.append(prefix / folder / name)
            if not IS_WINDOWS:
                # A multiarch libdir, as GNUInstallDirs picks on Debian.
                for sub in sorted((prefix / "lib").glob("*-linux-gnu")):
                    found.append(sub / name)
    return found


def _build_tree_candidates() -> List[Path]:
    """The library in the source tree's build folders, for a package used
    from the tree itself (PYTHONPATH=python)."""
    root = Path(__file__).resolve().parent.parent.parent
    presets = ["win32", "win64"] if IS_WINDOWS else ["linux", "linux-debug"]
    if IS_WINDOWS and struct.calcsize("P") == 8:
        presets.reverse()
    return [root / "build" / preset / name for preset in presets for name in _library_names()]


def find_library(path: Optional[str] = None) -> str:
    """The file the package loads: `path` when given, else the
    QUORVEL_LIBRARY setting, else the copy installed by ``cmake --install``,
    else the build tree. Raises FileNotFoundError saying where it looked."""
    if path is not None:
        return os.fspath(path)
    explicit = os.environ.get("QUORVEL_LIBRARY")
    if explicit:
        return explicit
    looked: List[str] = []
    for candidate in _installed_candidates() + _build_tree_candidates():
        looked.append(str(candidate))
        if candidate.is_file():
            return str(candidate)
    if not IS_WINDOWS:
        # The system's own search (ldconfig's cache) as a last resort for
        # an installed copy in a prefix not listed above.
        system = ctypes.util.find_library("quorvel")
        if system:
            return system
    raise FileNotFoundError(
        "the Quorvel library was not found; give its path (library=... or the "
        "QUORVEL_LIBRARY setting), install it with 'cmake --install', or build it. "
        "Looked at: " + ", ".join(looked)
    )


def _declare(lib: ctypes.CDLL) -> None:
    # Every argument type is declared: without them a str would go in as a
    # wide string on some builds, and a pointer could be cut to 32 bits.
    lib.OpenQueue.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.OpenQueue.restype = ctypes.c_int
    lib.Enqueue.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
    lib.Enqueue.restype = ctypes.c_int
    lib.Dequeue.argtypes = [
        ctypes.c_char_p,
        ctypes.POINTER(ctypes.c_int),
        ctypes.c_int,
        ctypes.c_char_p,
    ]
    lib.Dequeue.restype = ctypes.c_int
    lib.CloseQueue.argtypes = [ctypes.c_int]
    lib.CloseQueue.restype = ctypes.c_int
    lib.QueueLastError.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.QueueLastError.restype = ctypes.c_int


def _console_setting(console: object) -> Optional[str]:
    """QUORVEL_CONSOLE's value for a `console` keyword: None keeps what the
    environment says (and "off" when it says nothing)."""
    if console is None:
        return None
    if console is True:
        return "stdout"
    if console is False:
        return "off"
    if isinstance(console, str) and console in _CONSOLE_VALUES:
        return console
    raise ValueError(
        "console must be True (standard output), False (off), 'stdout', 'stderr' or "
        "'off', not %r" % (console,)
    )


def load(path: Optional[str] = None, console: object = None) -> ctypes.CDLL:
    """Loads the library once for the process and returns it.

    `console` chooses where the library's own diagnostic lines go; inside
    Python they are off unless QUORVEL_CONSOLE says otherwise. The library
    reads the setting once, when it is loaded, so only the first load can
    choose; a later load that asks for another library file or another
    console raises ValueError instead of pretending to switch."""
    global _loaded, _loaded_path, _loaded_console
    wanted_console = _console_setting(console)
    with _lock:
        if _loaded is not None:
            if path is not None and os.path.abspath(os.fspath(path)) != os.path.abspath(
                _loaded_path or ""
            ):
                raise ValueError(
                    "the Quorvel library is already loaded from %s in this process; "
                    "it cannot be switched to %s" % (_loaded_path, os.fspath(path))
                )
            if wanted_console is not None and wanted_console != _loaded_console:
                raise ValueError(
                    "the library's console lines were set to %r when it was loaded; "
                    "the setting is read once, so console=%r cannot take effect now"
                    % (_loaded_console, console)
                )
            return _loaded
        file = find_library(path)
        if wanted_console is not None:
            os.environ["QUORVEL_CONSOLE"] = wanted_console
        elif os.environ.get("QUORVEL_CONSOLE") not in _CONSOLE_VALUES:
            os.environ["QUORVEL_CONSOLE"] = "off"
        # The 32-bit DLL uses the stdcall convention, the 64-bit one the
        # only convention x64 has.
        if IS_WINDOWS and struct.calcsize("P") == 4:
            lib: ctypes.CDLL = ctypes.WinDLL(file)  # type: ignore[attr-defined]
        else:
            lib = ctypes.CDLL(file)
        _declare(lib)
        _loaded, _loaded_path = lib, file
        _loaded_console = os.environ["QUORVEL_CONSOLE"]
        return lib


def library_path() -> Optional[str]:
    """The file the library was loaded from, or None before the first load."""
    return _loaded_path


def encode_path(text: "os.PathLike[str] | str") -> bytes:
    """A path as the library takes it: the file system's encoding on POSIX,
    the active ANSI code page on Windows. A name the code page cannot spell
    raises ValueError."""
    value = os.fspath(text)
    if IS_WINDOWS:
        try:
            return value.encode("mbcs", "strict")
        except UnicodeEncodeError as error:
            raise ValueError(
                "the path %r cannot be written in the system's ANSI code page, "
                "which the library uses for paths" % value
            ) from error
    return os.fsencode(value)


def decode_path(raw: bytes) -> str:
    """A path (or a text holding paths) from the library."""
    if IS_WINDOWS:
        return raw.decode("mbcs", "replace")
    return os.fsdecode(raw)
