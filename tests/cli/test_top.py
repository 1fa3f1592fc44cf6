"""telvar top as a person uses it: tmux runs it in a terminal of a given size,
send-keys types, capture-pane reads the screen.

The binary comes from the environment variable TELVAR_CLI.
"""

import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest
import uuid

TELVAR = os.environ["TELVAR_CLI"]


def columns(line):
    """Cells a terminal gives the text."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)


def busy(marker):
    return subprocess.Popen([sys.executable, "-c", "while True: pass", marker])


# One thread burns a CPU among three that sleep; the first line out is the
# busy thread's tid.
THREADED = """
import sys, threading, time
def burn():
    print(threading.get_native_id(), flush=True)
    while True:
        pass
for _ in range(3):
    threading.Thread(target=time.sleep, args=(120,), daemon=True).start()
threading.Thread(target=burn, daemon=True).start()
time.sleep(120)
"""


def threaded(marker):
    return subprocess.Popen(["nice", "-n", "5", sys.executable, "-c", THREADED, marker],
                            stdout=subprocess.PIPE, text=True)


def sleeper(marker):
    return subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)", marker])


class Tmux:
    """One tmux server of the test's own, running one telvar top."""

    def __init__(self, width, height, env=None, args=()):
        self.socket = "telvar-top-" + uuid.uuid4().hex[:8]
        fd, self.status_file = tempfile.mkstemp(prefix="telvar-top-status-")
        os.close(fd)  # empty until the shell writes top's status
        environment = {"TERM": "xterm-256color", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
        environment.update(env or {})
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in environment.items())
        command = (f"env -u NO_COLOR {exports} {shlex.quote(TELVAR)} top --interval 0.5 "
                   f"{' '.join(args)}; echo $? > {self.status_file}; exec sleep 600")
        self.tmux("new-session", "-d", "-x", str(width), "-y", str(height), command)
        self.tmux("set-option", "-g", "status", "off")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args],
                              capture_output=True, text=True, check=True).stdout

    def screen(self, escapes=False):
        out = self.tmux("capture-pane", "-p", *(["-e"] if escapes else []))
        return out.split("\n")[:-1] if out.endswith("\n") else out.split("\n")

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def show(self, what):
        return self.tmux("display-message", "-p", what).strip()

    def wait_for(self, test, timeout=15):
        """The screen once test(screen) holds; fails with the last screen."""
        deadline = time.monotonic() + timeout
        while True:
            screen = self.screen()
            if test(screen):
                return screen
            if time.monotonic() > deadline:
                raise AssertionError("screen never matched:\n" + "\n".join(screen))
            time.sleep(0.2)

    def status(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.status_file) and open(self.status_file).read().strip():
                return int(open(self.status_file).read())
            time.sleep(0.1)
        raise AssertionError("top did not end:\n" + "\n".join(self.screen()))

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        if os.path.exists(self.status_file):
            os.unlink(self.status_file)


def list_rows(screen):
    """The rows under the column titles."""
    for i, line in enumerate(screen):
        if line.lstrip().startswith("PID USER"):
            return screen[i + 1:]
    return []


def thread_rows(screen):
    """The rows under the threads' titles, as lists of their fields."""
    for i, line in enumerate(screen):
        if line.lstrip().startswith("TID "):
            return [r.split() for r in screen[i + 1:-1] if r.strip()]
    return []


def row_of(screen, marker):
    rows = list_rows(screen)
    for i, line in enumerate(rows):
        if marker in line:
            return i, line
    return None, None


class TopTestCase(unittest.TestCase):
    def start(self, width=80, height=24, **kw):
        t = Tmux(width, height, **kw)
        self.addCleanup(t.close)
        return t

    def child(self, make):
        marker = "telvar-top-" + uuid.uuid4().hex[:8]
        p = make(marker)
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
        return p, marker

    def assert_fits(self, screen, width, height):
        self.assertLessEqual(len(screen), height)
        for line in screen:
            self.assertLessEqual(columns(line), width, line)


class Screen(TopTestCase):
    def test_header_and_a_busy_child_near_the_top(self):
        for width, height in [(80, 24), (120, 40)]:
            with self.subTest(size=f"{width}x{height}"):
                burner, marker = self.child(busy)
                t = self.start(width, height)
                # The burner's CPU share settles within a few refreshes.
                # Row 0 is the best place, so no falsy default may stand for "absent".
                screen = t.wait_for(lambda s: (row_of(s, str(burner.pid))[0] is not None)
                                    and row_of(s, str(burner.pid))[0] < 3
                                    and float(row_of(s, str(burner.pid))[1].split()[4]) > 60)
                self.assertTrue(screen[0].startswith("telvar top  "), screen[0])
                self.assertIn(" load ", screen[0])
                self.assertIn(" tasks ", screen[0])
                self.assertTrue(screen[1].startswith("CPU["), screen[1])
                self.assertTrue(any(line.startswith("Mem[") and "Swp[" in line
                                    for line in screen))
                _, row = row_of(screen, str(burner.pid))
                cpu = float(row.split()[4])
                self.assertTrue(60 <= cpu <= 140, row)
                self.assert_fits(screen, width, height)
                self.assertEqual(len(screen), height)
                # Its CPU time, once read, keeps up with what the kernel counts.
                screen = t.wait_for(lambda s: ":" in (row_of(s, str(burner.pid))[1] or "")
                                    .split()[9])
                shown = row_of(screen, str(burner.pid))[1].split()[9]
                with open(f"/proc/{burner.pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                kernel = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
                minutes, secs = shown.split(":")
                self.assertAlmostEqual(int(minutes) * 60 + float(secs), kernel, delta=1.5)
                t.keys("q")
                self.assertEqual(t.status(), 0)

    def test_a_resize_is_redrawn_to_the_new_size(self):
        t = self.start(80, 24)
        first = t.wait_for(lambda s: s[1].startswith("CPU["))
        self.assertLessEqual(max(columns(l) for l in first), 80)
        t.tmux("resize-window", "-x", "120", "-y", "40")
        # The redraw may be caught half done: wait for the status line to be
        # back at the bottom (a screen that never has it fails).
        wide = t.wait_for(lambda s: columns(s[1].rstrip()) > 100 and len(s) == 40
                          and s[-1].strip() != "")
        self.assert_fits(wide, 120, 40)
        t.tmux("resize-window", "-x", "60", "-y", "20")
        narrow = t.wait_for(lambda s: len(s) == 20 and s[1].startswith("CPU["))
        self.assert_fits(narrow, 60, 20)

    def test_control_characters_in_a_name_are_shown_inert(self):
        name = "x\x1b]0;PWNED\x07\x1b[2J" + uuid.uuid4().hex[:6]
        p = subprocess.Popen(["bash", "-c", "sleep 60; :", name])
        self.addCleanup(lambda: (p.kill(), p.wait()))
        t = self.start(120, 40)
        t.keys("/", name[-6:], "Enter")
        screen = t.wait_for(lambda s: row_of(s, name[-6:])[1] is not None)
        _, row = row_of(screen, name[-6:])
        self.assertIn("x?]0;PWNED??[2J" + name[-6:], row)
        self.assertNotEqual(t.show("#{pane_title}"), "PWNED")

    def test_no_color_and_ascii(self):
        t = self.start(100, 30, env={"NO_COLOR": "1", "LANG": "C", "LC_ALL": "C"})
        screen = t.wait_for(lambda s: s[1].startswith("CPU["))
        coloured = "\n".join(t.screen(escapes=True))
        self.assertIsNone(re.search(r"\x1b\[([0-9;]*;)?(3[0-7]|4[0-7]|38|48)[;m]", coloured),
                          "no colour under NO_COLOR")
        self.assertTrue(all(line.isascii() for line in screen), screen)
        self.assertIn(" - ", screen[1] + " ", "no sensor shows '-', not 0 C")


class Keys(TopTestCase):
    def test_slash_filters_the_list(self):
        p, marker = self.child(sleeper)
        t = self.start(120, 40)
        t.wait_for(lambda s: bool(list_rows(s)))
        t.keys("/", marker, "Enter")
        screen = t.wait_for(lambda s: "[filter: " + marker + "]" in s[-1])
        # The tmux client that typed the marker has it in its command line
        # too, and the filter rightly shows it while it lives.
        rows = [r for r in list_rows(screen)[:-1] if r.strip() and "send-keys" not in r]
        self.assertEqual(len(rows), 1, rows)
        self.assertIn(str(p.pid), rows[0])
        t.keys("/", "C-u", "Enter")
        screen = t.wait_for(lambda s: "[filter: " not in s[-1] and
                            len([r for r in list_rows(s) if r.strip()]) > 2)

    def test_k_ends_the_selected_child_with_the_signal_chosen(self):
        # The menu opens on TERM; six up is KILL.
        for keys, expected in [((), -signal.SIGTERM), (("Up",) * 6, -signal.SIGKILL)]:
            with self.subTest(signal=-expected):
                p, marker = self.child(sleeper)
                t = self.start(100, 30)
                t.wait_for(lambda s: bool(list_rows(s)))
                t.keys("/", marker, "Enter")
                t.wait_for(lambda s: row_of(s, f" {p.pid} ")[0] == 0)
                t.keys("k")
                t.wait_for(lambda s: any("Send to " + str(p.pid) in l for l in s))
                if keys:
                    t.keys(*keys)
                t.keys("Enter")
                self.assertEqual(p.wait(timeout=10), expected)
                t.wait_for(lambda s: f"Sent {signal.Signals(-expected).name[3:]} to {p.pid}"
                           in s[-1])

    def test_threads_of_the_selected_process_and_back(self):
        p, marker = self.child(threaded)
        self.addCleanup(p.stdout.close)
        busy_tid = p.stdout.readline().strip()
        t = self.start(120, 40)
        t.wait_for(lambda s: "H threads" in s[-1])
        t.keys("/", marker, "Enter")
        # Nice and CPU time as the list gives them.
        screen = t.wait_for(lambda s: row_of(s, f" {p.pid} ")[0] == 0)
        self.assertEqual(row_of(screen, f" {p.pid} ")[1].split()[2], "5")
        t.keys("H")
        tids = sorted(os.listdir(f"/proc/{p.pid}/task"), key=int)
        self.assertEqual(len(tids), 5)

        def settled(s):
            rows = {r[0]: r for r in thread_rows(s)}
            return (sorted(rows, key=int) == tids and
                    rows[busy_tid][3] not in ("-", "\u2013") and float(rows[busy_tid][3]) > 60)
        screen = t.wait_for(settled)
        self.assertTrue(any(l.startswith(f"Threads of {p.pid}: 5  {sys.executable} -c ")
                            for l in screen), screen)
        self.assertIn("Esc back", screen[-1])
        rows = {r[0]: r for r in thread_rows(screen)}
        busy_row = rows.pop(busy_tid)
        self.assertEqual(thread_rows(screen)[0][0], busy_tid, "busiest first")
        self.assertTrue(60 <= float(busy_row[3]) <= 140, busy_row)
        self.assertEqual(busy_row[1], "5")
        for row in rows.values():
            self.assertEqual(row[1:3], ["5", "S"], row)
            self.assertLess(float(row[3]), 10, row)
        self.assert_fits(screen, 120, 40)
        t.keys("Escape")
        screen = t.wait_for(lambda s: row_of(s, f" {p.pid} ")[0] == 0)
        self.assertIn("[filter: " + marker + "]", screen[-1])
        # Enter opens it too.
        t.keys("Enter")
        t.wait_for(lambda s: sorted((r[0] for r in thread_rows(s)), key=int) == tids)
        t.keys("Escape")
        t.wait_for(lambda s: row_of(s, f" {p.pid} ")[0] == 0)

    def test_q_and_sigterm_leave_with_status_0_and_the_terminal_restored(self):
        for how in ["q", "SIGTERM", "SIGINT"]:
            with self.subTest(how=how):
                t = self.start(80, 24)
                t.wait_for(lambda s: s[1].startswith("CPU["))
                self.assertEqual(t.show("#{alternate_on}"), "1")
                if how == "q":
                    t.keys("q")
                else:
                    pids = subprocess.run(["pgrep", "-f", "-P", t.show("#{pane_pid}"),
                                           "top --interval"],
                                          capture_output=True, text=True).stdout.split()
                    self.assertEqual(len(pids), 1, pids)
                    os.kill(int(pids[0]), getattr(signal, how))
                self.assertEqual(t.status(), 0)
                self.assertEqual(t.show("#{alternate_on}"), "0")
                self.assertEqual(t.show("#{cursor_flag}"), "1")
                self.assertFalse(any(l.startswith("CPU[") for l in t.screen()))

    def test_help_sorts_tree_and_cgroups(self):
        t = self.start(120, 40)
        t.wait_for(lambda s: bool(list_rows(s)))
        t.keys("?")
        screen = t.wait_for(lambda s: s[0] == "telvar top: keys")
        self.assertTrue(any(l.lstrip().startswith("H, Enter") for l in screen), screen)
        t.keys("x")
        t.keys("N")
        screen = t.wait_for(lambda s: "sort (PID)" in s[-1])
        pids = [int(r.split()[0]) for r in list_rows(screen)[:-1] if r.strip()]
        self.assertEqual(pids, sorted(pids))
        t.keys("R")
        screen = t.wait_for(lambda s: "sort (PID, reversed)" in s[-1])
        pids = [int(r.split()[0]) for r in list_rows(screen)[:-1] if r.strip()]
        self.assertEqual(pids, sorted(pids, reverse=True))
        t.keys("t")
        t.wait_for(lambda s: any(("\u2514\u2500 " in r) for r in list_rows(s)))
        t.keys("c")
        screen = t.wait_for(lambda s: any(l.lstrip().startswith("CPU%    MEM") for l in s))
        heading = next(l for l in screen if l.lstrip().startswith("CPU%"))
        first = screen[screen.index(heading) + 1]
        # Each figure ends under the end of its title.
        for title in ("CPU%", "MEM", "READ", "WRITE", "PROCS"):
            end = heading.index(title) + len(title)
            self.assertNotEqual(first[end - 1], " ", (title, heading, first))
            self.assertEqual(first[end], " ", (title, heading, first))


class TablesOnATerminal(unittest.TestCase):
    """processes --table cuts its lines to the terminal's width: each row one
    line of the screen, none wrapped."""

    def test_rows_cut_to_the_width(self):
        socket = "telvar-table-" + uuid.uuid4().hex[:8]
        tmux = ["tmux", "-L", socket, "-f", "/dev/null"]
        self.addCleanup(subprocess.run, tmux + ["kill-server"], capture_output=True)
        subprocess.run(tmux + ["new-session", "-d", "-x", "60", "-y", "20",
                               f"{shlex.quote(TELVAR)} processes --table --limit 5; "
                               "echo END; exec sleep 60"], check=True)
        subprocess.run(tmux + ["set-option", "-g", "status", "off"], check=True)
        deadline = time.monotonic() + 15
        while True:
            lines = subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True,
                                   text=True, check=True).stdout.split("\n")
            if "END" in lines or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(lines.index("END"), 6, lines)
        self.assertEqual(lines[0].split()[:2], ["PID", "USER"], lines[0])
        self.assertTrue(all(columns(l) <= 60 for l in lines))


class NotATerminal(TopTestCase):
    def test_a_pipe_is_refused_in_one_sentence(self):
        r = subprocess.run([TELVAR, "top"], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=10)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "telvar: top needs a terminal: standard input and output "
                                   "must be one (for a pipe, try 'telvar processes --table "
                                   "--every 1')\n")

    def test_term_dumb_is_refused_on_the_terminal(self):
        t = self.start(120, 10, env={"TERM": "dumb"})
        self.assertEqual(t.status(), 1)
        self.assertIn("telvar: top needs a terminal that can move the cursor, and TERM is "
                      "'dumb'", "".join(t.screen()))


if __name__ == "__main__":
    unittest.main()
