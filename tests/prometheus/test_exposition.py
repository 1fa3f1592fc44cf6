"""The live library's metrics exposition, checked by Prometheus's own tool.

TELVAR_LIBRARY names the built library; promtool comes with Debian's
prometheus package.
"""
import ctypes
import os
import re
import shutil
import subprocess
import unittest

PROMTOOL = shutil.which("promtool")


def metrics(fmt):
    lib = ctypes.CDLL(os.environ["TELVAR_LIBRARY"])
    lib.telvar_metrics.restype = ctypes.c_char_p
    lib.telvar_metrics.argtypes = [ctypes.c_int32]
    return lib.telvar_metrics(fmt).decode()


@unittest.skipUnless(PROMTOOL, "the prometheus package is not installed")
class LiveExposition(unittest.TestCase):
    def test_text_format_passes_promtool_without_a_complaint(self):
        text = metrics(0)
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, text=True,
                               capture_output=True)
        self.assertEqual((check.returncode, check.stdout, check.stderr), (0, "", ""))
        # The families people query first are there on any Linux machine.
        for family in ("telvar_cpu_seconds_total", "telvar_load1", "telvar_memory_total_bytes",
                       "telvar_filesystem_size_bytes", "telvar_network_receive_bytes_total",
                       "telvar_context_switches_total", "telvar_processes", "telvar_os_info"):
            self.assertRegex(text, rf"(?m)^# TYPE {family} ")

    def test_openmetrics_has_units_and_ends_with_eof(self):
        text = metrics(1)
        self.assertTrue(text.endswith("# EOF\n"))
        self.assertEqual(text.count("# EOF"), 1)
        self.assertIn("# TYPE telvar_cpu_seconds counter\n# UNIT telvar_cpu_seconds seconds\n", text)
        # Every family with a unit is named after it, as OpenMetrics demands.
        for name, unit in re.findall(r"(?m)^# UNIT (\S+) (\S+)$", text):
            self.assertTrue(name.endswith("_" + unit), name)

    def test_no_series_per_process(self):
        self.assertNotRegex(metrics(0), r'pid="')


if __name__ == "__main__":
    unittest.main()
