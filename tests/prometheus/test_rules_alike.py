"""The rules of prometheus/ are one set under two name sets: telvar.rules.yml
and its unit tests must be node.rules.yml and its tests with each node
exporter name put in telvar's, so a rule changed in one file is changed in
both. (promtool checks and tests each file; this keeps them alike.)"""
import os
import unittest

RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "prometheus")
# The node exporter's names in the rules, and telvar's for them.
NAMES = [
    ("node.rules", "telvar.rules"),
    ("telvar-node-", "telvar-"),
    ("instance:node_", "instance:telvar_"),
    ("node_cpu_seconds_total", "telvar_cpu_seconds_total"),
    ("node_memory_MemAvailable_bytes", "telvar_memory_available_bytes"),
    ("node_memory_MemTotal_bytes", "telvar_memory_total_bytes"),
    ("node_pressure_memory_waiting_seconds_total", "telvar_pressure_memory_waiting_seconds_total"),
    ("node_filefd_", "telvar_filefd_"),
    ("node_filesystem_", "telvar_filesystem_"),
]


def without_opening_comment(text):
    lines = text.splitlines(keepends=True)
    while lines and lines[0].startswith("#"):
        lines.pop(0)
    return "".join(lines)


def read(name):
    with open(os.path.join(RULES, name)) as f:
        return f.read()


class RulesAlike(unittest.TestCase):
    def test_each_telvar_file_is_its_node_file_renamed(self):
        for node, telvar in (("node.rules.yml", "telvar.rules.yml"),
                             ("node.rules.test.yml", "telvar.rules.test.yml")):
            with self.subTest(node=node):
                text = without_opening_comment(read(node))
                for old, new in NAMES:
                    text = text.replace(old, new)
                self.assertNotIn("node_", text.replace("instance:telvar_", ""))
                self.assertEqual(text.splitlines(), without_opening_comment(read(telvar)).splitlines())


if __name__ == "__main__":
    unittest.main()
