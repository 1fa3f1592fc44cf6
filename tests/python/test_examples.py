"""The example programs, run as a user runs them, on this machine.

The library comes from TELVAR_LIBRARY and the package from PYTHONPATH.
"""

import os
import pwd
import re
import subprocess
import sys
import unittest
import uuid

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
SLEEPER = "import sys, time; time.sleep(60)"
# The kernel's name of a process started from sys.executable.
PYTHON_NAME = os.path.basename(sys.executable)[:15]
USER = pwd.getpwuid(os.getuid()).pw_name


def example(name, *args):
    result = subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *args],
                            capture_output=True, text=True, timeout=60)
    return result


def walk_reaches(pid):
    """Whether a walk, which reads at most 2048 processes in /proc order
    (ascending pids), gets as far as pid on this machine."""
    before = sum(1 for n in os.listdir("/proc") if n.isdigit() and int(n) < pid)
    return before < 2000


class Family:
    """A parent with two sleeping children, all python3, gone at the end."""

    def __enter__(self):
        self.marker = "telvar-example-" + uuid.uuid4().hex[:12]
        spawn = (f"import subprocess, sys, time; "
                 f"kids = [subprocess.Popen([sys.executable, '-c', {SLEEPER!r}, '{self.marker}']) "
                 f"for _ in range(2)]; "
                 f"print(' '.join(str(k.pid) for k in kids), flush=True); time.sleep(60)")
        self.parent = subprocess.Popen([sys.executable, "-c", spawn, self.marker],
                                       stdout=subprocess.PIPE, text=True)
        self.children = [int(p) for p in self.parent.stdout.readline().split()]
        return self

    def __exit__(self, *exc):
        for pid in self.children:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        self.parent.kill()
        self.parent.wait()
        self.parent.stdout.close()


class Pstree(unittest.TestCase):
    def test_a_family_drawn_from_its_parent(self):
        with Family() as family:
            if not walk_reaches(max(family.children)):
                self.skipTest("more processes come before the family than one walk reads")
            result = example("pstree.py", "--pid", str(family.parent.pid))
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            first, second = (f"{PYTHON_NAME}({pid})" for pid in family.children)
            # Equal CPU shares: either child may come first.
            self.assertIn(result.stdout.splitlines(), [
                [f"{PYTHON_NAME}({family.parent.pid})", f"├─ {first}", f"└─ {second}"],
                [f"{PYTHON_NAME}({family.parent.pid})", f"├─ {second}", f"└─ {first}"]])

    def test_an_unknown_pid_is_said_on_standard_error(self):
        child = subprocess.Popen(["true"])
        child.wait()
        result = example("pstree.py", "--pid", str(child.pid))
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", f"pstree: no process {child.pid}\n"))

    def test_whole_forest_starts_at_the_roots(self):
        result = example("pstree.py")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertRegex(lines[0], r"^\S.*\(1\)$")
        for line in lines[1:]:
            self.assertRegex(line, r"^(?:(?:│  |   )*(?:├─ |└─ ))?\S.*\(\d+\)$")


class Top(unittest.TestCase):
    HEADER = "    PID USER         CPU%  MEM%    RSS     READ    WRITE  NAME"
    SUMMARY = re.compile(r"^Load \d+\.\d\d \d+\.\d\d \d+\.\d\d   Tasks \d+ running of \d+\n"
                         r"CPU +\d+\.\d% of \d+ CPUs   Mem \S+ used of \S+, \S+ available$")
    ROW = re.compile(r"^ *(\d+) (\S+) +(\d+\.\d) +(\d+\.\d) +(\S+) +(\S+/s) +(\S+/s)  (.+)$")

    def test_two_frames_with_the_filtered_processes(self):
        with Family() as family:
            if not walk_reaches(max(family.children)):
                self.skipTest("more processes come before the family than one walk reads")
            result = subprocess.Popen(
                [sys.executable, os.path.join(EXAMPLES, "top.py"), "--iterations", "2",
                 "--interval", "0.2", "--rows", "10", "--filter", family.marker],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            out, err = result.communicate(timeout=60)
            self.assertEqual((result.returncode, err), (0, ""))
            frames = out.split("\n\n")
            # summary, header and rows, twice; a blank line before each header and frame
            self.assertEqual(len(frames), 4, out)
            # The family, and top itself, whose command line holds the marker too.
            wanted = sorted([family.parent.pid, *family.children, result.pid])
            for summary, table in (frames[0:2], frames[2:4]):
                self.assertRegex(summary, self.SUMMARY)
                header, *rows = table.splitlines()
                self.assertEqual(header, self.HEADER)
                parsed = [self.ROW.match(r) for r in rows]
                self.assertTrue(all(parsed), rows)
                self.assertEqual(sorted(int(m.group(1)) for m in parsed), wanted)
                self.assertEqual({m.group(8) for m in parsed}, {PYTHON_NAME})
                self.assertEqual({m.group(2) for m in parsed}, {USER[:10]})


class IntoAClosedPipe(unittest.TestCase):
    """`df.py | head` ends quietly: a reader that has gone is no error to
    report, as df and pstree themselves take it."""

    def test_no_traceback(self):
        for name, args in (("df.py", []), ("pstree.py", []), ("free.py", []),
                           ("top.py", ["--iterations", "1", "--interval", "0.1"])):
            with self.subTest(example=name):
                read, write = os.pipe()
                os.close(read)  # gone before the first line is written
                try:
                    p = subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *args],
                                       stdout=write, stderr=subprocess.PIPE, text=True,
                                       timeout=60)
                finally:
                    os.close(write)
                self.assertEqual(p.stderr, "")
                self.assertEqual(p.returncode, -13)


class TopFitsItsTerminal(unittest.TestCase):
    def test_frames_cut_to_the_size_of_the_moment(self):
        for columns, lines in ((40, 12), (100, 20)):
            with self.subTest(size=f"{columns}x{lines}"):
                env = {**os.environ, "COLUMNS": str(columns), "LINES": str(lines)}
                r = subprocess.run([sys.executable, os.path.join(EXAMPLES, "top.py"),
                                    "--iterations", "1", "--interval", "0.1"],
                                   capture_output=True, text=True, timeout=60, env=env)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                frame = r.stdout.splitlines()
                self.assertEqual(len(frame), lines - 1)
                self.assertLessEqual(max(len(l) for l in frame), columns)
                if columns < 60:  # the header alone is wider: cut, not wrapped
                    self.assertEqual(len(frame[3]), columns)


def command(*args):
    """The output of a peer tool, run without the sanitizer runtime that the
    test's environment preloads for the library (free hangs under it)."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    return subprocess.run(args, capture_output=True, text=True, timeout=60, check=True,
                          env=env).stdout


def line_of(text, label):
    return next(line for line in text.splitlines() if line.startswith(label))


def figures(text, label):
    """The numbers on the line of free's output that starts with label."""
    return [int(v) for v in line_of(text, label).split()[1:]]


class Bracketed(unittest.TestCase):
    def assert_between(self, name, value, before, after, slack):
        """value lies between the peer's readings just before and just after
        ours (the machine moves meanwhile: other tests write files), give or
        take slack."""
        low, high = min(before, after) - slack, max(before, after) + slack
        self.assertTrue(low <= value <= high, f"{name}: {value} not in [{low}, {high}]")


class Free(Bracketed):
    def test_bytes_agree_with_free(self):
        before = command("free", "-b")
        ours = example("free.py", "-b")
        after = command("free", "-b")
        self.assertEqual((ours.returncode, ours.stderr), (0, ""))
        lines = ours.stdout.splitlines()
        self.assertEqual(len(lines), 3)
        self.assertEqual(lines[0], before.splitlines()[0])
        total = figures(before, "Mem:")[0]
        for label, names in (("Mem:", ["total", "used", "free", "shared", "buff/cache",
                                       "available"]),
                             ("Swap:", ["swap total", "swap used", "swap free"])):
            mine, first, last = (figures(t, label) for t in (ours.stdout, before, after))
            for name, value, b, a in zip(names, mine, first, last):
                with self.subTest(figure=name):
                    # Other tests start and end processes meanwhile.
                    self.assert_between(name, value, b, a, total // 20)
        # As free counts: used is what is not available.
        mem = figures(ours.stdout, "Mem:")
        self.assertEqual(mem[1], mem[0] - mem[5])

    def test_units(self):
        kib = figures(example("free.py").stdout, "Mem:")
        exact = figures(example("free.py", "-b").stdout, "Mem:")
        self.assertEqual(kib[0], exact[0] // 1024)
        human = example("free.py", "-h").stdout
        self.assertRegex(line_of(human, "Mem:"), r"^Mem:(?: +\d+(?:\.\d)?[BKMGTPE]){6}$")


class Df(Bracketed):
    HEADER = ["Filesystem", "1K-blocks", "Used", "Avail", "Use%", "Mounted", "on"]
    DF_BLOCKS = ("df", "-k", "--output=source,size,used,avail,pcent,target")

    @staticmethod
    def by_mount(lines):
        """mount point: [size, used, avail, percent] from df-like lines."""
        rows = {}
        for line in lines:
            fields = line.split(None, 5)
            if len(fields) == 6:
                rows[fields[5]] = [int(v) for v in fields[1:4]] + [int(fields[4].rstrip("%"))]
        return rows

    def test_blocks_agree_with_df(self):
        before = self.by_mount(command(*self.DF_BLOCKS).splitlines()[1:])
        ours = example("df.py")
        after = self.by_mount(command(*self.DF_BLOCKS).splitlines()[1:])
        self.assertEqual((ours.returncode, ours.stderr), (0, ""))
        lines = ours.stdout.splitlines()
        self.assertEqual(lines[0].split(), self.HEADER)
        mine = self.by_mount(lines[1:])
        shared = sorted(set(mine) & set(before) & set(after))
        self.assertIn("/", shared)
        for mount in shared:
            # Other tests write and remove files meanwhile: a percent of the size.
            slacks = [0, before[mount][0] // 100 + 1024, before[mount][0] // 100 + 1024, 1]
            for i, name in enumerate(["size", "used", "avail", "use%"]):
                with self.subTest(mount=mount, figure=name):
                    slack = slacks[i]
                    self.assert_between(name, mine[mount][i], before[mount][i], after[mount][i],
                                        slack)

    def test_inodes_agree_with_df(self):
        ours = example("df.py", "-i")
        self.assertEqual(ours.stdout.splitlines()[0].split(),
                         ["Filesystem", "Inodes", "IUsed", "IFree", "IUse%", "Mounted", "on"])
        theirs = command("df", "--output=source,itotal,iused,iavail,ipcent,target")
        root = next(l for l in ours.stdout.splitlines()[1:] if l.split(None, 5)[5] == "/")
        their_root = next(l for l in theirs.splitlines()[1:] if l.split(None, 5)[5] == "/")
        self.assertEqual(root.split()[1], their_root.split()[1])


if __name__ == "__main__":
    unittest.main()
