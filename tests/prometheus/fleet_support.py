"""What the fleet tests share: `telvar serve` and the node exporter on free
loopback ports, and the text format read back into families and series.

Needs the telvar command in TELVAR_CLI; the Debian packages prometheus and
prometheus-node-exporter for the tests that use them.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.request

TELVAR = os.environ.get("TELVAR_CLI", "telvar")
PROMTOOL = shutil.which("promtool")
NODE_EXPORTER = shutil.which("prometheus-node-exporter")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, headers=None, timeout=10):
    req = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(req, timeout=timeout) as resp:
        return resp.status, resp.headers, resp.read().decode()


def wait_until(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except OSError as err:  # not listening yet
            last = err
        time.sleep(0.25)
    raise AssertionError(f"{what}: not within {seconds} s (last: {last!r})")


class Process:
    """A server on a free port, stopped with SIGTERM at the end."""

    def __init__(self, command, port, ready_path):
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        def answers():
            if self.proc.poll() is not None:
                raise AssertionError(f"{command} ended: {self.proc.stderr.read().decode()}")
            return get(self.base + ready_path)[0] == 200

        try:
            wait_until(f"{command[0]} on {port}", answers)
        except AssertionError:
            self.stop()
            raise

    @property
    def pid(self):
        return self.proc.pid

    def get(self, path, headers=None):
        return get(self.base + path, headers)[2]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()


def telvar_serve(*args):
    port = free_port()
    return Process([TELVAR, "serve", "--listen", f"127.0.0.1:{port}", "--interval", "1", *args],
                   port, "/healthz")


def node_exporter():
    """The Debian node exporter with its default collectors."""
    port = free_port()
    return Process([NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{port}"], port, "/metrics")


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)(?: \S+)?$')
_LABEL = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*,?')


def parse_labels(text):
    labels, pos = {}, 0
    while pos < len(text):
        found = _LABEL.match(text, pos)
        if not found:
            raise ValueError(f"labels {text!r}")
        labels[found.group(1)] = found.group(2)
        pos = found.end()
    return labels


class Exposition:
    """One scrape in the text format 0.0.4: the type of each family and the
    value of each series, a series being (sample name, sorted label pairs)."""

    def __init__(self, text):
        self.types = {}
        self.series = {}
        self.family_of = {}
        for line in text.splitlines():
            if line.startswith("# TYPE "):
                _, _, name, kind = line.split(" ", 3)
                self.types[name] = kind
            elif line and not line.startswith("#"):
                found = _SAMPLE.match(line)
                if not found:
                    raise ValueError(f"sample line {line!r}")
                name, labels, value = found.groups()
                key = (name, tuple(sorted(parse_labels(labels or "").items())))
                self.series[key] = float(value)
                self.family_of[key] = self.family(name)

    def family(self, sample_name):
        """The family a sample belongs to (histograms and summaries add
        suffixes to their samples)."""
        if sample_name in self.types:
            return sample_name
        for suffix in ("_bucket", "_sum", "_count"):
            if sample_name.endswith(suffix) and sample_name[: -len(suffix)] in self.types:
                return sample_name[: -len(suffix)]
        return sample_name

    def of_family(self, family):
        return {k: v for k, v in self.series.items() if self.family_of[k] == family}

    def label_names(self, family):
        """Every set of label names the family's series carry."""
        return {tuple(name for name, _ in labels) for (_, labels) in self.of_family(family)}

    def value(self, name, **labels):
        return self.series[(name, tuple(sorted(labels.items())))]


def promtool_check(text):
    """promtool's verdict on a text exposition: (exit status, its output)."""
    check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, text=True,
                           capture_output=True)
    return check.returncode, check.stdout + check.stderr
