"""Builds the telvar library with CMake and puts it inside the package.

The library's source is the tree this directory sits in (or the one named
by TELVAR_SOURCE_DIR); only the library is built, without the tests and the
command.
"""

import os
import re
import shutil
import subprocess

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel package: pip falls back to a plain install
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY = "libtelvar.so.0"


def source_dir():
    source = os.environ.get("TELVAR_SOURCE_DIR") or os.path.dirname(HERE)
    if not os.path.isfile(os.path.join(source, "include", "telvar.h")):
        raise SystemExit(
            f"telvar: no telvar source tree at {source}; build the package from a "
            "checkout (pip install ./python) or set TELVAR_SOURCE_DIR to one")
    return source


def version():
    with open(os.path.join(source_dir(), "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(telvar VERSION ([0-9.]+)", f.read())
    if not found:
        raise SystemExit("telvar: no version in the top CMakeLists.txt")
    return found.group(1)


class build_with_library(build_py):
    """The Python files, then the library built beside them."""

    def run(self):
        super().run()
        cmake = shutil.which("cmake")
        if cmake is None:
            raise SystemExit("telvar: building the library needs CMake (apt install cmake)")
        build_dir = os.path.join(
            os.path.abspath(self.get_finalized_command("build").build_temp), "telvar-library")
        configure = [cmake, "-S", source_dir(), "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                     "-DTELVAR_TESTS=OFF", "-DTELVAR_CLI=OFF"]
        fresh = not os.path.exists(os.path.join(build_dir, "CMakeCache.txt"))
        if fresh and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        subprocess.check_call([cmake, "--build", build_dir, "--target", "telvar",
                               "-j", str(os.cpu_count() or 2)])
        built = os.path.realpath(os.path.join(build_dir, LIBRARY))
        target = os.path.join(self.build_lib, "telvar", LIBRARY)
        shutil.copyfile(built, target)
        os.chmod(target, 0o755)


class BinaryDistribution(Distribution):
    """The wheel holds a shared library, so it is tied to the platform."""

    def has_ext_modules(self):
        return True


commands = {"build_py": build_with_library}
if bdist_wheel is not None:
    class platform_wheel(bdist_wheel):
        """Any Python 3 can load the library through ctypes: only the
        platform is in the tag, not the interpreter's ABI."""

        def get_tag(self):
            _, _, plat = super().get_tag()
            return "py3", "none", plat

    commands["bdist_wheel"] = platform_wheel

setup(version=version(), cmdclass=commands, distclass=BinaryDistribution)
