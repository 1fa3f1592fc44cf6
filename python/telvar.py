"""telvar for Python: the machine's measurements as Python objects.

A thin ctypes host of the telvar shared library; it needs nothing beyond the
standard library. Every query returns the library's JSON document parsed
into dicts, lists, numbers and strings::

    import telvar
    telvar.memory()["total"]            # bytes
    telvar.processes(limit=5, sort="memory")
    telvar.snapshot()["cpu"]["total_usage"]

The library is loaded on first use: from the path given to load(), else from
the path in the environment variable TELVAR_LIBRARY, else by the name
libtelvar.so.0 through the dynamic loader's usual search.

Utilisations and rates (CPU usage, disk, network and process rates) compare
the counters read now with those of the previous reading, so a second call
some time after the first gives the meaningful figures. The metric history
grows by one sample per snapshot().

The functions may be called from any thread.
"""

import ctypes
import json
import os
import threading

__all__ = [
    "DEFAULT_LIBRARY", "METRICS", "SORT_KEYS", "load", "init", "cleanup", "set_interval",
    "last_error", "platform", "snapshot", "cpu", "memory", "disks", "network", "gpu",
    "battery", "system", "processes", "tree", "history", "core_history",
    "set_process_filter", "kill",
]

DEFAULT_LIBRARY = "libtelvar.so.0"
ENVIRONMENT_VARIABLE = "TELVAR_LIBRARY"

#: Orders of processes(), by name.
SORT_KEYS = {"cpu": 0, "memory": 1, "pid": 2, "name": 3}

#: Series of history(), by name.
METRICS = {
    "cpu": 0,
    "memory": 1,
    "net-down": 2,
    "net-up": 3,
    "disk-read": 4,
    "disk-write": 5,
    "gpu": 6,
    "cpu-temp": 7,
}

_INT32_MIN = -(2 ** 31)
_INT32_MAX = 2 ** 31 - 1

_lib = None
_load_lock = threading.Lock()
# A query's text stays valid only until the next call of the same query, so
# the call and the copy of its text must not overlap another thread's call.
_query_lock = threading.Lock()

_QUERIES = {
    "telvar_snapshot": [],
    "telvar_cpu": [],
    "telvar_memory": [],
    "telvar_disks": [],
    "telvar_network": [],
    "telvar_gpu": [],
    "telvar_battery": [],
    "telvar_system": [],
    "telvar_processes": [ctypes.c_int32, ctypes.c_int32],
    "telvar_process_tree": [ctypes.c_int32],
    "telvar_history": [ctypes.c_int32, ctypes.c_int32],
    "telvar_cpu_core_history": [ctypes.c_int32],
}


def load(path=None):
    """Load the telvar library and return its ctypes handle.

    path: file name or path of the shared library. Without it, the path in
    the environment variable TELVAR_LIBRARY is used, else "libtelvar.so.0".
    Raises OSError when the library cannot be loaded. Calling load() again
    replaces the handle the module's functions use.
    """
    global _lib
    if path is None:
        path = os.environ.get(ENVIRONMENT_VARIABLE) or DEFAULT_LIBRARY
    lib = ctypes.CDLL(os.fspath(path))
    for name, argtypes in _QUERIES.items():
        fn = getattr(lib, name)
        fn.argtypes = argtypes
        fn.restype = ctypes.c_char_p
    lib.telvar_init.argtypes = []
    lib.telvar_init.restype = ctypes.c_int32
    lib.telvar_cleanup.argtypes = []
    lib.telvar_cleanup.restype = None
    lib.telvar_set_interval.argtypes = [ctypes.c_int32]
    lib.telvar_set_interval.restype = None
    lib.telvar_last_error.argtypes = []
    lib.telvar_last_error.restype = ctypes.c_char_p
    lib.telvar_platform.argtypes = []
    lib.telvar_platform.restype = ctypes.c_int32
    lib.telvar_set_process_filter.argtypes = [ctypes.c_char_p]
    lib.telvar_set_process_filter.restype = None
    lib.telvar_kill_process.argtypes = [ctypes.c_int32, ctypes.c_int32]
    lib.telvar_kill_process.restype = ctypes.c_int32
    with _load_lock:
        _lib = lib
    return lib


def _library():
    with _load_lock:
        lib = _lib
    return lib if lib is not None else load()


def _int32(name, value):
    """value as an int that fits the library's 32-bit argument."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    value = int(value)
    # ctypes would silently wrap a larger value into another one.
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise ValueError(f"{name} {value} is out of range for a 32-bit integer")
    return value


def _text(raw):
    return raw.decode("utf-8", errors="replace") if raw is not None else ""


def _query(name, *args):
    fn = getattr(_library(), name)
    with _query_lock:
        raw = fn(*args)
    if raw is None:
        raise RuntimeError(f"{name} returned no text")
    return json.loads(_text(raw))


def init():
    """Initialise the library: take a first reading of every area.

    Any query initialises the library itself when needed; calling init()
    early makes the first query's utilisations and rates cover the time
    since. Returns 0.
    """
    return _library().telvar_init()


def cleanup():
    """Release the library's output buffers and empty the history.

    The next query initialises the library again.
    """
    with _query_lock:
        _library().telvar_cleanup()


def set_interval(ms):
    """Set the sample interval in milliseconds that the first reading after
    initialisation assumes. 0 or less is ignored by the library."""
    _library().telvar_set_interval(_int32("ms", ms))


def last_error():
    """The library's most recent error message ("" before any failure).

    Nothing clears it: it may describe an earlier failure than the last call.
    """
    return _text(_library().telvar_last_error())


def platform():
    """The library's platform code: 0 for Linux."""
    return _library().telvar_platform()


def snapshot():
    """Every area at once, and one more sample for the history.

    Returns a dict with the keys cpu, memory, disks, network, processes (the
    50 busiest, busiest first), gpu, battery and system.
    """
    return _query("telvar_snapshot")


def cpu():
    """CPU model, core and thread counts, total and per-CPU usage (percent),
    frequency (MHz) and temperature (degrees Celsius), as a dict."""
    return _query("telvar_cpu")


def memory():
    """Memory and swap in bytes, as a dict: total, used, available, cached,
    swap_total, swap_used."""
    return _query("telvar_memory")


def disks():
    """Mounted file systems with space (bytes) and read/write rates (bytes
    per second), as a list of dicts."""
    return _query("telvar_disks")


def network():
    """Network interfaces with an IPv4 address: address, rates (bytes per
    second) and totals (bytes), as a list of dicts."""
    return _query("telvar_network")


def gpu():
    """The GPU: name, usage, video memory, temperature, driver and power, as
    a dict."""
    return _query("telvar_gpu")


def battery():
    """The battery: present, percent, status, time remaining (minutes),
    power draw (watts) and health, as a dict."""
    return _query("telvar_battery")


def system():
    """Host name, OS, kernel release, uptime, boot time and architecture, as
    a dict."""
    return _query("telvar_system")


def _sort_key(sort):
    if isinstance(sort, str):
        try:
            return SORT_KEYS[sort]
        except KeyError:
            raise ValueError(
                f"unknown sort {sort!r}; one of {', '.join(SORT_KEYS)}") from None
    return _int32("sort", sort)


def processes(limit=0, sort="cpu"):
    """A fresh process list, as a list of dicts.

    limit: at most this many processes; 0 (or less) lists all.
    sort: "cpu" (busiest first), "memory" (largest first), "pid" or "name",
    or the library's number for one of them.
    Only processes that pass set_process_filter() are listed.
    """
    return _query("telvar_processes", _int32("limit", limit), _sort_key(sort))


def tree(limit=0):
    """The processes that pass the filter as a forest, as a list of root
    dicts; each node holds its child nodes in "children", busiest first.

    limit: at most this many roots; 0 (or less) gives all.
    """
    return _query("telvar_process_tree", _int32("limit", limit))


def _metric(metric):
    if isinstance(metric, str):
        try:
            return METRICS[metric]
        except KeyError:
            raise ValueError(
                f"unknown metric {metric!r}; one of {', '.join(METRICS)}") from None
    return _int32("metric", metric)


def history(metric, count=300):
    """The newest samples of one metric, oldest first, as a list of floats.

    metric: "cpu", "memory", "net-down", "net-up", "disk-read",
    "disk-write", "gpu" or "cpu-temp" (or its number 0 to 7).
    count: at most this many samples (the library keeps 300).
    Samples come from snapshot() only: one per call.
    """
    return _query("telvar_history", _metric(metric), _int32("count", count))


def core_history(count=300):
    """The newest usage samples of each logical CPU, as a list with one list
    of floats per CPU, oldest first. Samples come from snapshot() only."""
    return _query("telvar_cpu_core_history", _int32("count", count))


def set_process_filter(text):
    """Keep only processes whose name or command line contains text,
    ignoring case, in processes() and tree() (not in snapshot()).

    None or "" lists every process again. The library uses at most the
    first 127 bytes.
    """
    if text is None:
        raw = None
    else:
        raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        if b"\0" in raw:
            raise ValueError("the filter text must not contain a NUL character")
    with _query_lock:
        _library().telvar_set_process_filter(raw)


def kill(pid, sig=15):
    """Send signal sig (default 15, SIGTERM) to process pid.

    Raises OSError with the library's message when the signal was not sent
    (for instance "Invalid pid: 0", or the kernel's refusal). sig must be 1
    or more: the library would turn 0 into SIGTERM, which is not the
    existence probe that os.kill(pid, 0) is.
    """
    pid = _int32("pid", pid)
    sig = _int32("sig", sig)
    if sig < 1:
        raise ValueError(f"signal {sig} cannot be sent; use a signal number from 1 up")
    if _library().telvar_kill_process(pid, sig) != 0:
        raise OSError(last_error() or f"kill({pid}, {sig}) failed")
