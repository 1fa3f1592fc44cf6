"""The Python package as a user meets it: installed with pip from a clean copy
of the source into a fresh virtual environment, installed by cmake --install
beside the library, and without any library to find.

Environment: TELVAR_SOURCE_DIR (the source tree), TELVAR_BUILD_DIR (a build
tree for cmake --install), CMAKE_COMMAND.
"""

import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["TELVAR_SOURCE_DIR"]
BUILD = os.environ["TELVAR_BUILD_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")

MEMORY_KEYS = ["total", "used", "available", "cached", "swap_total", "swap_used"]
SNAPSHOT_KEYS = ["cpu", "memory", "disks", "network", "processes", "gpu", "battery", "system"]
# Nothing from the test run may lead the package to a library.
HOST_VARIABLES = ("TELVAR_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD")

PROBE = """
import json, telvar
print(json.dumps({"library": telvar.library_path(), "memory": list(telvar.memory())}))
"""


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items() if k not in HOST_VARIABLES}
    env.update(extra)
    return env


def run(args, cwd, env, check=True):
    result = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} exited {result.returncode}:\n{result.stdout}\n{result.stderr}")
    return result


def copy_source(target):
    """The files a fresh clone holds: tracked and new ones, no build output."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-co", "--exclude-standard", "-z"],
                            capture_output=True, check=False)
    if listed.returncode != 0:
        shutil.copytree(SOURCE, target, ignore=shutil.ignore_patterns(
            ".git", "build*", "*.egg-info", "__pycache__", "node_modules"))
        return
    for name in listed.stdout.decode().split("\0"):
        src = os.path.join(SOURCE, name)
        if name and os.path.isfile(src):
            os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
            shutil.copy2(src, os.path.join(target, name))


class PipInstall(unittest.TestCase):
    """pip install ./python in a venv: the library comes inside the package."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="telvar-pip-")
        source = os.path.join(cls.work, "source")
        copy_source(source)
        venv = os.path.join(cls.work, "venv")
        env = clean_environment(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        run([sys.executable, "-m", "venv", "--system-site-packages", venv], cls.work, env)
        cls.python = os.path.join(venv, "bin", "python")
        run([cls.python, "-m", "pip", "install", "--no-build-isolation", "./python"], source, env)
        # Away from the source, so that only the installed package can answer.
        cls.elsewhere = os.path.join(cls.work, "elsewhere")
        os.mkdir(cls.elsewhere)
        cls.env = clean_environment()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def installed_package(self):
        script = "import os, telvar; print(os.path.dirname(telvar.__file__))"
        return run([self.python, "-c", script], self.elsewhere, self.env).stdout.strip()

    def test_import_finds_the_library_inside_the_package(self):
        probe = json.loads(run([self.python, "-c", PROBE], self.elsewhere, self.env).stdout)
        package = self.installed_package()
        self.assertTrue(package.startswith(os.path.join(self.work, "venv")), package)
        self.assertEqual(probe, {"library": os.path.join(package, "libtelvar.so.0"),
                                 "memory": MEMORY_KEYS})

    def test_version_is_the_project_version(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
            project = re.search(r"project\(telvar VERSION ([0-9.]+)", f.read()).group(1)
        script = "import importlib.metadata as m, telvar; print(m.version('telvar'), telvar.__version__)"
        out = run([self.python, "-c", script], self.elsewhere, self.env).stdout.split()
        self.assertEqual(out, [project, project])

    def test_package_is_typed_and_holds_its_files(self):
        files = sorted(f for f in os.listdir(self.installed_package()) if f != "__pycache__")
        self.assertEqual(files, ["__init__.py", "__main__.py", "_loader.py", "libtelvar.so.0",
                                 "py.typed"])

    def test_module_run_prints_a_snapshot(self):
        for args, indented in (([], False), (["--pretty"], True)):
            with self.subTest(args=args):
                result = run([self.python, "-m", "telvar", *args], self.elsewhere, self.env)
                self.assertEqual(result.stderr, "")
                self.assertEqual(list(json.loads(result.stdout)), SNAPSHOT_KEYS)
                self.assertEqual(result.stdout.startswith('{\n  "cpu"'), indented)
                self.assertEqual(result.stdout.count("\n") == 1, not indented)


class CMakeInstall(unittest.TestCase):
    """cmake --install puts the package beside the library, which it finds."""

    def test_installed_package_finds_the_installed_library(self):
        with tempfile.TemporaryDirectory(prefix="telvar-install-") as prefix:
            run([CMAKE, "--install", BUILD, "--prefix", prefix], prefix, clean_environment())
            notes = [os.path.join(d, f) for d, _, files in os.walk(prefix)
                     for f in files if f == "_installed.py"]
            self.assertEqual(len(notes), 1, notes)
            package = os.path.dirname(notes[0])
            libraries = [os.path.join(d, f) for d, _, files in os.walk(prefix)
                         for f in files if f == "libtelvar.so.0"]
            self.assertEqual(len(libraries), 1, libraries)
            env = clean_environment(PYTHONPATH=os.path.dirname(package))
            probe = json.loads(run([sys.executable, "-c", PROBE], prefix, env).stdout)
            self.assertEqual(os.path.realpath(probe["library"]), os.path.realpath(libraries[0]))
            self.assertEqual(probe["memory"], MEMORY_KEYS)


def loader_finds_the_library():
    try:
        ctypes.CDLL("libtelvar.so.0")
    except OSError:
        return False
    return True


@unittest.skipIf(loader_finds_the_library(), "libtelvar.so.0 is installed on this machine")
class NoLibrary(unittest.TestCase):
    """A package without its library, run where nothing leads to one."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="telvar-nolib-")
        self.package = os.path.join(self.work, "telvar")
        shutil.copytree(os.path.join(SOURCE, "python", "telvar"), self.package,
                        ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
        self.env = clean_environment(PYTHONPATH=self.work)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def expected_message(self):
        inside = os.path.join(self.package, "libtelvar.so.0")
        return "\n".join([
            "cannot find the telvar library (libtelvar.so.0). Looked in:",
            "  TELVAR_LIBRARY: not set",
            f"  {inside} (the copy inside the package): not there",
            "  libtelvar.so.0 (the dynamic loader's search path): libtelvar.so.0: cannot open "
            "shared object file: No such file or directory",
            "Point TELVAR_LIBRARY at the library (for instance TELVAR_LIBRARY=build/libtelvar.so), "
            "call telvar.load_library(path), or install the package with the library inside: "
            "pip install ./python",
        ])

    def test_first_call_raises_one_error_saying_where_it_looked(self):
        script = """
import telvar
for _ in range(2):  # not remembered: the next call looks again
    try:
        telvar.cpu()
    except telvar.LibraryNotFoundError as e:
        assert isinstance(e, OSError)
        print(repr(str(e)))
"""
        out = run([sys.executable, "-c", script], self.work, self.env).stdout
        self.assertEqual(out, f"{self.expected_message()!r}\n" * 2)

    def test_a_wrong_library_variable_names_the_path_and_the_reason(self):
        missing = os.path.join(self.work, "nowhere", "libtelvar.so")
        env = dict(self.env, TELVAR_LIBRARY=missing)
        result = run([sys.executable, "-m", "telvar"], self.work, env, check=False)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(result.stderr,
                         f"telvar: cannot load the telvar library from {missing} (TELVAR_LIBRARY): "
                         f"{missing}: cannot open shared object file: No such file or directory\n")

    def test_module_run_says_so_on_standard_error(self):
        result = run([sys.executable, "-m", "telvar"], self.work, self.env, check=False)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(result.stderr, f"telvar: {self.expected_message()}\n")


class TypeHints(unittest.TestCase):
    """Every function of the package and of the examples carries type hints
    that hold (mypy --strict)."""

    def test_mypy_strict_passes(self):
        try:
            import mypy  # noqa: F401
        except ImportError:
            self.skipTest("mypy is not installed (Debian: python3-mypy)")
        examples = os.path.join(SOURCE, "examples")
        targets = [os.path.join(SOURCE, "python", "telvar")]
        if os.path.isdir(examples):
            targets += sorted(os.path.join(examples, f) for f in os.listdir(examples)
                              if f.endswith(".py"))
        with tempfile.TemporaryDirectory() as cache:
            result = run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", cache,
                          *targets], SOURCE, clean_environment(MYPYPATH=os.path.join(SOURCE, "python")),
                         check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
