"""telvar for Python: the machine's measurements as Python objects.

A thin ctypes host of the telvar shared library; it needs nothing beyond the
standard library. Every JSON query returns the library's document parsed
into dicts, lists, numbers and strings::

    import telvar
    telvar.memory()["total"]            # bytes
    telvar.processes(limit=5, sort="memory")
    telvar.snapshot()["cpu"]["total_usage"]

The library is loaded on first use: from the path given to load_library(),
else from the path in the environment variable TELVAR_LIBRARY, else the
copy inside the package (pip install ./python puts it there), else the one
of the tree the package was installed with (cmake --install), else by the
name libtelvar.so.0 through the dynamic loader's usual search. When none
loads, the first call raises LibraryNotFoundError saying where it looked.

Utilisations and rates (CPU usage, disk, network and process rates) compare
the counters read now with those of the previous reading, so a second call
some time after the first gives the meaningful figures. The metric history
grows by one sample per snapshot().

The functions may be called from any thread.
"""

from __future__ import annotations

import ctypes
import json
import signal as _signal_module
import threading
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union, cast

from ._loader import ENVIRONMENT_VARIABLE, SONAME, LibraryNotFoundError, PathArg, open_library

__version__ = "0.1.0"

__all__ = [
    "ARGUMENTS", "DEFAULT_LIBRARY", "Document", "DocumentList", "ENVIRONMENT_VARIABLE", "LibraryNotFoundError",
    "METRICS", "METRICS_NAMES", "QUERIES", "last_error_code",
    "SORT_KEYS", "load_library", "library_path", "init", "cleanup", "set_interval",
    "last_error", "platform", "snapshot", "cpu", "memory", "disks", "network", "gpu",
    "battery", "system", "processes", "tree", "history", "core_history",
    "set_process_filter", "kill", "MAX_FILTER_BYTES", "CGROUP_SORT_KEYS", "METRICS_FORMATS", "load",
    "memory_detail", "sensors", "interfaces", "filesystems", "block_devices", "process",
    "signal_process", "cgroup", "cgroups", "metrics", "connections", "threads", "open_files",
]

DEFAULT_LIBRARY = SONAME

#: A JSON object of the library, parsed.
Document = Dict[str, Any]
#: A JSON array of objects of the library, parsed.
DocumentList = List[Dict[str, Any]]

#: Orders of processes(), by name.
SORT_KEYS: Mapping[str, int] = {"cpu": 0, "memory": 1, "pid": 2, "name": 3}

#: Series of history(), by name.
METRICS: Mapping[str, int] = {
    "cpu": 0,
    "memory": 1,
    "net-down": 2,
    "net-up": 3,
    "disk-read": 4,
    "disk-write": 5,
    "gpu": 6,
    "cpu-temp": 7,
}

#: Orders of cgroups(), by name.
CGROUP_SORT_KEYS: Mapping[str, int] = {"cpu": 0, "memory": 1, "io": 2, "path": 3}

#: Formats of metrics(), by name.
METRICS_FORMATS: Mapping[str, int] = {"prometheus": 0, "openmetrics": 1}

#: Names of the families of metrics(): telvar's own, or those of the
#: Prometheus node exporter (the library's format bit 2).
METRICS_NAMES: Mapping[str, int] = {"telvar": 0, "node": 2}

_INT32 = (-(2 ** 31), 2 ** 31 - 1)
_UINT64 = (0, 2 ** 64 - 1)

#: The most bytes of a process filter the library keeps.
MAX_FILTER_BYTES = 127

_COUNT = ("whole", 1, 300)
_LIMIT = ("whole", 0, _INT32[1])
_PID = ("whole", *_INT32)

#: The arguments this module checks, for each query that takes some, by the
#: query's C name: ("whole", low, high), ("choice", words) or ("text", most
#: bytes). The defaults are those of the functions. A test holds both against
#: the command's table of queries.
ARGUMENTS: Mapping[str, Mapping[str, Tuple[Any, ...]]] = {
    "telvar_processes": {"limit": _LIMIT, "sort": ("choice", SORT_KEYS),
                         "filter": ("text", MAX_FILTER_BYTES)},
    "telvar_process_tree": {"limit": _LIMIT, "filter": ("text", MAX_FILTER_BYTES)},
    "telvar_history": {"metric": ("choice", METRICS), "count": _COUNT},
    "telvar_process": {"pid": _PID},
    "telvar_cgroup": {"pid": _PID},
    "telvar_cgroups": {"limit": _LIMIT, "sort": ("choice", CGROUP_SORT_KEYS)},
    "telvar_threads": {"pid": _PID},
    "telvar_open_files": {"pid": _PID},
    "telvar_cpu_core_history": {"count": _COUNT},
    "telvar_metrics": {"format": ("choice", METRICS_FORMATS),
                       "names": ("choice", METRICS_NAMES)},
}


def _argument(query: str, name: str, value: object) -> int:
    """value checked as ARGUMENTS declares the argument of query."""
    kind, *rule = ARGUMENTS[query][name]
    if kind == "whole":
        return _int(name, value, rule[0], rule[1])
    return _code(name, value, rule[0])

_lib: Optional[ctypes.CDLL] = None
_lib_path: Optional[str] = None
_load_lock = threading.Lock()
# A query's text stays valid only until the next call of the same query, so
# the call and the copy of its text must not overlap another thread's call.
_query_lock = threading.Lock()

_I32 = ctypes.c_int32
_U64 = ctypes.c_uint64

#: Every JSON query of the library: its C name, its argument types and the
#: Python function that calls it. A test holds this list against the header.
QUERIES: Mapping[str, Tuple[Sequence[Any], str]] = {
    "telvar_snapshot": ([], "snapshot"),
    "telvar_cpu": ([], "cpu"),
    "telvar_memory": ([], "memory"),
    "telvar_disks": ([], "disks"),
    "telvar_network": ([], "network"),
    "telvar_gpu": ([], "gpu"),
    "telvar_battery": ([], "battery"),
    "telvar_system": ([], "system"),
    "telvar_processes": ([_I32, _I32], "processes"),
    "telvar_process_tree": ([_I32], "tree"),
    "telvar_history": ([_I32, _I32], "history"),
    "telvar_cpu_core_history": ([_I32], "core_history"),
    "telvar_load": ([], "load"),
    "telvar_memory_detail": ([], "memory_detail"),
    "telvar_sensors": ([], "sensors"),
    "telvar_interfaces": ([], "interfaces"),
    "telvar_filesystems": ([], "filesystems"),
    "telvar_block_devices": ([], "block_devices"),
    "telvar_process": ([_I32], "process"),
    "telvar_cgroup": ([_I32], "cgroup"),
    "telvar_cgroups": ([_I32, _I32], "cgroups"),
    "telvar_metrics": ([_I32], "metrics"),
    "telvar_connections": ([], "connections"),
    "telvar_threads": ([_I32], "threads"),
    "telvar_open_files": ([_I32], "open_files"),
}

# The other functions: name, argument types, result type.
_FUNCTIONS: Sequence[Any] = (
    ("telvar_init", [], _I32),
    ("telvar_cleanup", [], None),
    ("telvar_set_interval", [_I32], None),
    ("telvar_last_error", [], ctypes.c_char_p),
    ("telvar_last_error_code", [], _I32),
    ("telvar_platform", [], _I32),
    ("telvar_set_process_filter", [ctypes.c_char_p], None),
    ("telvar_kill_process", [_I32, _I32], _I32),
    ("telvar_signal_process", [_I32, _U64, _I32], _I32),
)


def _bind(lib: ctypes.CDLL) -> None:
    """Gives each function the library has its C signature. A function the
    library lacks (an older build) is left out; calling it says so."""
    signatures = [(name, argtypes, ctypes.c_char_p) for name, (argtypes, _) in QUERIES.items()]
    for name, argtypes, restype in [*signatures, *_FUNCTIONS]:
        fn = getattr(lib, name, None)
        if fn is not None:
            fn.argtypes = argtypes
            fn.restype = restype


def load_library(path: Optional[PathArg] = None) -> ctypes.CDLL:
    """Load the telvar library and return its ctypes handle.

    path: file name or path of the shared library. Without it, the places of
    the module's docstring are tried in turn. Raises LibraryNotFoundError
    (an OSError) saying where it looked when nothing loads. Calling it
    again replaces the handle the module's functions use.
    """
    lib, where = open_library(path)
    _bind(lib)
    global _lib, _lib_path
    with _load_lock:
        _lib, _lib_path = lib, where
    return lib


def library_path() -> str:
    """The path or name the library was loaded from (loading it if needed)."""
    _library()
    with _load_lock:
        return _lib_path or ""


def _library() -> ctypes.CDLL:
    with _load_lock:
        lib = _lib
    return lib if lib is not None else load_library()


def _function(name: str) -> Callable[..., Any]:
    fn = getattr(_library(), name, None)
    if fn is None:
        raise OSError(f"the telvar library {_lib_path} has no {name}: it is older than this "
                      "module; build it again from the same source")
    return cast(Callable[..., Any], fn)


def _type_name(value: object) -> str:
    return type(value).__name__


def _int(name: str, value: object, low: int, high: int) -> int:
    # bool is an int to Python, but True as a pid or count is a mistake.
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {_type_name(value)}")
    # ctypes would silently wrap a larger value into another one.
    if not low <= value <= high:
        raise ValueError(f"{name} {value} is out of range ({low} to {high})")
    return int(value)


def _int32(name: str, value: object) -> int:
    return _int(name, value, *_INT32)


def _code(name: str, value: object, codes: Mapping[str, int]) -> int:
    """A name from codes, or the library's number for one of them."""
    if isinstance(value, str):
        try:
            return codes[value]
        except KeyError:
            raise ValueError(
                f"unknown {name} {value!r}; one of {', '.join(codes)}") from None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be a str ({', '.join(codes)}) or an int, "
                        f"not {_type_name(value)}")
    if value not in codes.values():
        raise ValueError(f"{name} {value} is out of range ({min(codes.values())} to "
                         f"{max(codes.values())}, or one of {', '.join(codes)})")
    return int(value)


def _signal(value: object, lowest: int) -> int:
    """A signal as a number: a number from lowest up, or a name as kill(1)
    takes it ("TERM", "SIGTERM", "RTMIN+2"), or a signal.Signals member."""
    highest = int(_signal_module.SIGRTMAX)
    if isinstance(value, str):
        name = value.upper()
        if name.startswith("SIG"):
            name = name[3:]
        number: Optional[int] = None
        for base, sign in (("RTMIN", 1), ("RTMAX", -1)):
            if name == base:
                number = int(getattr(_signal_module, "SIG" + base))
            elif name.startswith(base + ("+" if sign > 0 else "-")) and name[6:].isdigit():
                number = int(getattr(_signal_module, "SIG" + base)) + sign * int(name[6:])
        if number is None and not name.startswith("RT"):
            member = getattr(_signal_module.Signals, "SIG" + name, None)
            number = int(member) if member is not None else None
        rt = (int(_signal_module.SIGRTMIN), highest)
        if number is None or (name.startswith("RT") and not rt[0] <= number <= rt[1]):
            raise ValueError(f"unknown signal {value!r}; a name such as 'TERM', 'KILL' or "
                             f"'RTMIN+1', or a number from {lowest} to {highest}")
        return number
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"sig must be an int or a signal name, not {_type_name(value)}")
    if not lowest <= value <= highest:
        raise ValueError(f"signal {value} is out of range ({lowest} to {highest})")
    return int(value)


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", errors="replace") if raw is not None else ""


def _call_text(name: str, *args: int) -> str:
    fn = _function(name)
    with _query_lock:
        raw = fn(*args)
    if raw is None:
        raise RuntimeError(f"{name} returned no text")
    return _text(raw)


def _query(name: str, *args: int) -> Any:
    return json.loads(_call_text(name, *args))


#: Kinds of the library's messages (telvar_last_error_code()), as telvar.h
#: numbers them.
ERROR_NO_PROCESS = 2
ERROR_PROCESS_CHANGED = 3
ERROR_PERMISSION = 4
ERROR_INVALID_ARGUMENT = 5


def _call_with_error(name: str, failed: Callable[[Any], bool],
                     *args: int) -> Tuple[Any, str, int]:
    """The call's result, and the library's message and its kind when
    failed(result) ("" and 0 otherwise).

    The message is read under the same lock as the call, so that no other
    call of this module writes one in between.
    """
    fn, error = _function(name), _function("telvar_last_error")
    error_code = _function("telvar_last_error_code")
    with _query_lock:
        result = fn(*args)
        if failed(result):
            message, code = _text(error()), int(error_code())
        else:
            message, code = "", 0
    return result, message, code


def _nonzero(status: int) -> bool:
    return status != 0


def _empty_object(raw: Optional[bytes]) -> bool:
    return raw is None or raw == b"{}"


def _no_text(raw: Optional[bytes]) -> bool:
    return not raw


def _checked_query(name: str, *args: int) -> Any:
    """A query whose "{}" means failure, with the library's reason."""
    raw, message, code = _call_with_error(name, _empty_object, *args)
    if message:
        _raise_error(message, code)
    return json.loads(_text(raw))


def _os_error(message: str, code: int, invalid: Callable[[str], Exception]) -> Exception:
    """The exception for the library's message of kind code: the OSError
    subclass os.kill() would raise for the same cause, or invalid(message)
    for bad input."""
    if code in (ERROR_NO_PROCESS, ERROR_PROCESS_CHANGED):
        return ProcessLookupError(message)
    if code == ERROR_PERMISSION:
        return PermissionError(message)
    if code == ERROR_INVALID_ARGUMENT:
        return invalid(message)
    return OSError(message)


def _raise_error(message: str, code: int,
                 invalid: Callable[[str], Exception] = ValueError) -> None:
    raise _os_error(message, code, invalid)


def init() -> int:
    """Initialise the library: take a first reading of every area.

    Any query initialises the library itself when needed; calling init()
    early makes the first query's utilisations and rates cover the time
    since. Returns 0.
    """
    return int(_function("telvar_init")())


def cleanup() -> None:
    """Release the library's output buffers and empty the history.

    The next query initialises the library again.
    """
    fn = _function("telvar_cleanup")
    with _query_lock:
        fn()


def set_interval(ms: int) -> None:
    """Set the sample interval in milliseconds (1 or more) that the first
    reading after initialisation assumes."""
    _function("telvar_set_interval")(_int("ms", ms, 1, _INT32[1]))


def last_error() -> str:
    """The library's most recent error message ("" before any failure).

    Nothing clears it: it may describe an earlier failure than the last call.
    """
    return _text(_function("telvar_last_error")())


def last_error_code() -> int:
    """The kind of last_error()'s message, as telvar.h numbers them: 0 none,
    1 other, 2 no such process, 3 the pid names another process now, 4
    permission denied, 5 invalid argument, 6 I/O, 7 out of memory."""
    return int(_function("telvar_last_error_code")())


def platform() -> int:
    """The library's platform code: 0 for Linux."""
    return int(_function("telvar_platform")())


def snapshot() -> Document:
    """Every area at once, and one more sample for the history.

    Returns a dict with the keys cpu, memory, disks, network, processes (the
    50 busiest, busiest first), gpu, battery and system.
    """
    return cast(Document, _query("telvar_snapshot"))


def cpu() -> Document:
    """CPU model, core and thread counts, total and per-CPU usage (percent),
    frequency (MHz) and temperature (degrees Celsius), as a dict."""
    return cast(Document, _query("telvar_cpu"))


def memory() -> Document:
    """Memory and swap in bytes, as a dict: total, used, available, cached,
    swap_total, swap_used."""
    return cast(Document, _query("telvar_memory"))


def disks() -> DocumentList:
    """Mounted file systems with space (bytes) and read/write rates (bytes
    per second), as a list of dicts."""
    return cast(DocumentList, _query("telvar_disks"))


def network() -> DocumentList:
    """Network interfaces with an IPv4 address: address, rates (bytes per
    second) and totals (bytes), as a list of dicts."""
    return cast(DocumentList, _query("telvar_network"))


def gpu() -> Document:
    """The GPU: name, usage, video memory, temperature, driver and power, as
    a dict."""
    return cast(Document, _query("telvar_gpu"))


def battery() -> Document:
    """The battery: present, percent, status, time remaining (minutes),
    power draw (watts) and health, as a dict."""
    return cast(Document, _query("telvar_battery"))


def system() -> Document:
    """Host name, OS, kernel release, uptime, boot time and architecture, as
    a dict."""
    return cast(Document, _query("telvar_system"))


def _limit(query: str, limit: object) -> int:
    return _argument(query, "limit", limit)


def _filtered_query(name: str, filter: Optional[str], *args: int) -> Any:
    """A list query; with filter, under that filter alone: it is set, the
    query made and the module's own filter put back under one lock, so no
    other call of this module sees it."""
    if filter is None:
        return _query(name, *args)
    raw = _filter_bytes(filter, "filter", "filter")
    fn, set_filter = _function(name), _function("telvar_set_process_filter")
    with _query_lock:
        set_filter(raw)
        try:
            text = fn(*args)
            text = _text(text) if text is not None else None
        finally:
            set_filter(_filter)
    if text is None:
        raise RuntimeError(f"{name} returned no text")
    return json.loads(text)


def processes(limit: int = 0, sort: Union[str, int] = "cpu",
              filter: Optional[str] = None) -> DocumentList:
    """A fresh process list, as a list of dicts.

    limit: at most this many processes; 0 lists all.
    sort: "cpu" (busiest first), "memory" (largest first), "pid" or "name",
    or the library's number for one of them.
    filter: only processes whose name or command line holds this text,
    ignoring case, for this call alone; without it, those that pass
    set_process_filter().
    """
    return cast(DocumentList, _filtered_query(
        "telvar_processes", filter, _limit("telvar_processes", limit),
        _argument("telvar_processes", "sort", sort)))


def tree(limit: int = 0, filter: Optional[str] = None) -> DocumentList:
    """The processes that pass the filter as a forest, as a list of root
    dicts; each node holds its child nodes in "children", busiest first.

    limit: at most this many roots; 0 gives all.
    filter: as in processes().
    """
    return cast(DocumentList, _filtered_query("telvar_process_tree", filter,
                                              _limit("telvar_process_tree", limit)))


def history(metric: Union[str, int], count: int = 300) -> List[float]:
    """The newest samples of one metric, oldest first, as a list of floats.

    metric: "cpu", "memory", "net-down", "net-up", "disk-read",
    "disk-write", "gpu" or "cpu-temp" (or its number 0 to 7).
    count: at most this many samples, 1 to 300 (the library keeps 300).
    Samples come from snapshot() only: one per call.
    """
    return cast(List[float], _query(
        "telvar_history", _argument("telvar_history", "metric", metric),
        _argument("telvar_history", "count", count)))


def core_history(count: int = 300) -> List[List[float]]:
    """The newest usage samples of each logical CPU, as a list with one list
    of floats per CPU, oldest first (count: 1 to 300). Samples come from
    snapshot() only."""
    return cast(List[List[float]], _query(
        "telvar_cpu_core_history", _argument("telvar_cpu_core_history", "count", count)))


def _filter_bytes(text: object, name: str, what: str) -> Optional[bytes]:
    if text is None:
        return None
    if isinstance(text, str):
        raw = text.encode("utf-8")
    elif isinstance(text, bytes):
        raw = text
    else:
        raise TypeError(f"{name} must be a str, bytes or None, not {_type_name(text)}")
    if b"\0" in raw:
        raise ValueError(f"the {what} must not contain a NUL character")
    # The library would cut it short and match what was not asked for.
    if len(raw) > MAX_FILTER_BYTES:
        raise ValueError(f"the {what} is {len(raw)} bytes; the library keeps at most "
                         f"{MAX_FILTER_BYTES}")
    return raw


# What set_process_filter() set last, put back after a call's own filter.
_filter: Optional[bytes] = None


def set_process_filter(text: Union[str, bytes, None]) -> None:
    """Keep only processes whose name or command line contains text,
    ignoring case, in processes() and tree() (not in snapshot()).

    None or "" lists every process again. Raises ValueError for a text of
    more than MAX_FILTER_BYTES (127) bytes in UTF-8, which the library
    would cut short.
    """
    raw = _filter_bytes(text, "text", "filter text")
    fn = _function("telvar_set_process_filter")
    global _filter
    with _query_lock:
        fn(raw)
        _filter = raw


def kill(pid: int, sig: Union[int, str] = 15) -> None:
    """Send signal sig (default 15, SIGTERM; a number, or a name as "TERM",
    "SIGKILL" or "RTMIN+1") to process pid.

    Raises OSError with the library's message when the signal was not sent
    (for instance "Invalid pid: 0", or the kernel's refusal), as
    ProcessLookupError or PermissionError where os.kill() would. sig must be
    1 or more: the library would turn 0 into SIGTERM, which is not the
    existence probe that os.kill(pid, 0) is.
    """
    pid = _int32("pid", pid)
    sig = _signal(sig, 1)
    result, message, code = _call_with_error("telvar_kill_process", _nonzero, pid, sig)
    if result != 0:
        # As os.kill(), which raises OSError for a pid it cannot take.
        _raise_error(message or f"kill({pid}, {sig}) failed", code, OSError)


def load() -> Document:
    """Load averages (1, 5, 15 minutes), running and total tasks, blocked
    processes, the split of CPU time (percent since the previous call and
    seconds since boot), context switches, interrupts and forks (per second
    and totals), each logical CPU's frequency (MHz) and the pressure stall
    figures (None where the kernel has none), as a dict.

    The library itself is loaded by load_library(), not by this function.
    """
    return cast(Document, _query("telvar_load"))


def memory_detail() -> Document:
    """Memory in detail, in bytes: total, available, used, free, buffers,
    cached, shared, slab, active, inactive, dirty, writeback, committed,
    commit_limit, percent, swap figures and swap traffic (bytes since boot
    and per second), as a dict."""
    return cast(Document, _query("telvar_memory_detail"))


def sensors() -> Document:
    """Every temperature (degrees Celsius, with high and critical limits)
    and fan (rpm), as a dict with the lists "temperatures" and "fans";
    empty lists on a machine without sensors."""
    return cast(Document, _query("telvar_sensors"))


def interfaces() -> DocumentList:
    """Every network interface, loopback and those without an address
    included: addresses, MAC, MTU, speed, link state, counters since boot
    (*_total) and rates (*_sec), as a list of dicts."""
    return cast(DocumentList, _query("telvar_interfaces"))


def filesystems() -> DocumentList:
    """Every mounted file system with blocks, once per mount point: device,
    mount, type, bytes total/used/free and percent as df counts them, inodes
    and the block device under it, as a list of dicts."""
    return cast(DocumentList, _query("telvar_filesystems"))


def block_devices() -> DocumentList:
    """Every disk and partition: size, flags, operation, byte and time
    counters since boot (*_total, times in ms), and per second rates, busy
    percent and mean latency (ms), as a list of dicts."""
    return cast(DocumentList, _query("telvar_block_devices"))


def process(pid: int) -> Document:
    """Everything about one process, as a dict: identity (with start_ticks,
    which signal_process() takes), owner, scheduling, descriptors, CPU times
    (seconds) and share (percent since the previous call for this process,
    100 = one CPU), memory (bytes), I/O counters, context switches and
    cgroup. Figures refused for want of privilege are None and named in
    "denied".

    Raises ProcessLookupError ("No such process: PID") when there is none.
    """
    return cast(Document, _checked_query("telvar_process", _argument("telvar_process", "pid", pid)))


def connections() -> DocumentList:
    """Every TCP, UDP and UNIX socket of this network namespace: family,
    type, protocol, state in ss's words, local and remote address and port
    (a UNIX socket's path), queues in bytes, uid, inode, and the processes
    ({pid, name, fd}) this process may see holding it, as a list of dicts."""
    return cast(DocumentList, _query("telvar_connections"))


def threads(pid: int) -> Document:
    """Every thread of a process, as a dict with "pid" and "threads": tid,
    name, state, cpu_percent (over the rate window of at least 0.25 s, 100
    = one CPU; None at a thread's first reading and within 0.25 s of it),
    cpu_times in seconds, last_cpu, nice and priority.

    Raises ProcessLookupError ("No such process: PID") when there is none.
    """
    return cast(Document, _checked_query("telvar_threads", _argument("telvar_threads", "pid", pid)))


def open_files(pid: int) -> Document:
    """Every open descriptor of a process, as a dict with "pid", "files"
    (fd, target, type, path, inode, anon_kind, position, flags, mode and a
    socket's connection) and "denied", the keys refused for want of
    privilege (their values are None).

    Raises ProcessLookupError ("No such process: PID") when there is none.
    """
    return cast(Document, _checked_query("telvar_open_files", _argument("telvar_open_files", "pid", pid)))


def signal_process(pid: int, start_ticks: int, sig: Union[int, str] = 15) -> None:
    """Send signal sig (default 15, SIGTERM; a number or a name as kill()
    takes it) to pid only while pid still
    names the process that started at start_ticks (the "start_ticks" of
    process()): a pid the system has given to another process since is
    never hit. sig 0 only checks that it is still the same process.

    Raises ProcessLookupError when the process is gone or another one has
    its pid, PermissionError when the signal is not allowed, ValueError for
    a signal number the system does not have, each with the library's
    message.
    """
    pid = _int32("pid", pid)
    ticks = _int("start_ticks", start_ticks, *_UINT64)
    sig = _signal(sig, 0)
    result, message, code = _call_with_error("telvar_signal_process", _nonzero,
                                             pid, ticks, sig)
    if result != 0:
        _raise_error(message or f"signal_process({pid}, {ticks}, {sig}) failed", code)


def cgroup(pid: int = 0) -> Document:
    """The control group process pid belongs to (0: this process), v1 or v2:
    its CPU, memory, pids and I/O limits and use, its own pressure, and the
    "effective" cores and memory bytes a program in it really has, as a dict.
    Figures the machine does not have are None.

    Raises ProcessLookupError (or OSError) with the library's message when
    the process's cgroup cannot be read.
    """
    return cast(Document, _checked_query("telvar_cgroup", _argument("telvar_cgroup", "pid", pid)))


def cgroups(limit: int = 0, sort: Union[str, int] = "cpu") -> DocumentList:
    """Every control group on the machine with its CPU share (percent since
    the previous call, 100 = one CPU), memory (bytes), I/O rates (bytes per
    second), pids and the processes sitting directly in it, as a list of
    dicts.

    limit: at most this many; 0 lists all.
    sort: "cpu", "memory", "io" (busiest first) or "path", or its number.
    """
    return cast(DocumentList, _query(
        "telvar_cgroups", _limit("telvar_cgroups", limit),
        _argument("telvar_cgroups", "sort", sort)))


def metrics(format: Union[str, int] = "prometheus", names: Union[str, int] = "telvar") -> str:
    """The machine as a metrics exposition, as text: "prometheus" (the
    Prometheus text format 0.0.4) or "openmetrics" (OpenMetrics 1.0), or the
    library's number for one of them; names "telvar" (telvar_*) or "node"
    (as the Prometheus node exporter names the families it has), or 0 or 2.
    Raises ValueError with the library's message for a format it does not
    know."""
    code = (_argument("telvar_metrics", "format", format)
            | _argument("telvar_metrics", "names", names))
    raw, message, _ = _call_with_error("telvar_metrics", _no_text, code)
    if message:
        raise ValueError(message)
    return _text(raw)
