"""The Debian node exporter (default collectors) beside `telvar serve
--metrics-names node` on this machine: the same node_* families with the same
types, label names and series, and the same values where they hold still.

Values are judged scrape to scrape: the exporter is scraped before and after
telvar in each round. A series the exporter gives twice alike must come the
same from telvar; a counter that moved must come between the two. Gauges that
moved are not judged. A value must fail in every round to count: a gauge may
move and come back between two scrapes.

Needs TELVAR_CLI and the Debian package prometheus-node-exporter.
"""
import math
import time
import unittest

from fleet_support import NODE_EXPORTER, Exposition, node_exporter, telvar_serve

# Families of the exporter that telvar leaves out, each with its reason.
LEFT_OUT = {
    "node_scrape_collector_duration_seconds": "the exporter timing its own collectors",
    "node_scrape_collector_success": "the exporter's own collectors; telvar has no such parts",
    "node_exporter_build_info": "the exporter's build",
    "node_textfile_scrape_error": "telvar has no textfile collector",
    "node_textfile_mtime_seconds": "telvar has no textfile collector",
}
LEFT_OUT_PREFIXES = {
    "go_": "the exporter's Go runtime",
    "promhttp_": "the exporter's HTTP handler",
}
# Each server's own process: the families, types and labels compare, the
# values are two different processes'.
OWN_PROCESS_PREFIX = "process_"
ROUNDS = 3
RELATIVE = 1e-9  # two decimal renderings of one double


def compared(name):
    if name in LEFT_OUT:
        return False
    return not any(name.startswith(p) for p in LEFT_OUT_PREFIXES)


def same(a, b):
    if math.isnan(a) and math.isnan(b):
        return True
    return a == b or abs(a - b) <= RELATIVE * max(abs(a), abs(b))


@unittest.skipUnless(NODE_EXPORTER, "the prometheus-node-exporter package is not installed")
class BesideTheNodeExporter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exporter = node_exporter()
        try:
            cls.telvar = telvar_serve("--metrics-names", "node")
        except AssertionError:
            cls.exporter.stop()
            raise
        # Rounds of (exporter, telvar, exporter), each telvar scrape in a
        # round of the server of its own, so it reads afresh.
        cls.rounds = []
        for i in range(ROUNDS):
            if i:
                time.sleep(1.1)
            before = Exposition(cls.exporter.get("/metrics"))
            ours = Exposition(cls.telvar.get("/metrics"))
            after = Exposition(cls.exporter.get("/metrics"))
            cls.rounds.append((before, ours, after))

    @classmethod
    def tearDownClass(cls):
        cls.telvar.stop()
        cls.exporter.stop()

    def families(self, e):
        return {name for name in e.types
                if (name.startswith("node_") or name.startswith(OWN_PROCESS_PREFIX))
                and compared(name)}

    def test_the_same_families_with_the_same_types(self):
        before, ours, _ = self.rounds[0]
        theirs = self.families(before)
        mine = self.families(ours)
        print(f"\nnode exporter: {len(before.types)} families, {len(theirs)} compared; "
              f"telvar: {len(mine)} of those names")
        self.assertEqual(sorted(theirs - mine), [], "families telvar lacks")
        self.assertEqual(sorted(mine - theirs), [], "node_ families the exporter does not give here")
        types = {name: (before.types[name], ours.types[name]) for name in theirs & mine
                 if before.types[name] != ours.types[name]}
        self.assertEqual(types, {}, "(exporter's type, telvar's)")

    def test_the_same_label_names_and_series(self):
        before, ours, _ = self.rounds[0]
        names = {}
        for family in sorted(self.families(before) & self.families(ours)):
            if before.label_names(family) != ours.label_names(family):
                names[family] = (sorted(before.label_names(family)),
                                 sorted(ours.label_names(family)))
        self.assertEqual(names, {}, "label names: (exporter's, telvar's)")
        # A series the exporter shows in both its scrapes of a round is the
        # machine's then; one that telvar lacks, or only telvar shows, in
        # every round (a device another program adds and removes may fall
        # between two scrapes once) is a difference.
        found = None
        for before, ours, after in self.rounds:
            series = set()
            for family in self.families(before) & self.families(ours):
                if family.startswith(OWN_PROCESS_PREFIX):
                    continue
                steady = set(before.of_family(family)) & set(after.of_family(family))
                mine = set(ours.of_family(family))
                series |= {("telvar lacks",) + key for key in steady - mine}
                series |= {("only telvar",) + key for key in
                           mine - set(before.of_family(family)) - set(after.of_family(family))}
            found = series if found is None else found & series
        shown = sorted(f"{side}: {name}{dict(labels)}" for side, name, labels in found)
        self.assertEqual(shown[:40], [], f"{len(shown)} series")

    def test_values_that_hold_still_are_equal(self):
        failures = None
        judged = 0
        for before, ours, after in self.rounds:
            wrong = {}
            judged = 0
            for key, was in before.series.items():
                family = before.family_of[key]
                if family.startswith(OWN_PROCESS_PREFIX) or not compared(family) or \
                        not family.startswith("node_"):
                    continue
                if key not in after.series or key not in ours.series:
                    continue  # the series test above speaks for these
                now, mine = after.series[key], ours.series[key]
                if same(was, now):
                    judged += 1
                    if not same(mine, was):
                        wrong[key] = (was, mine)
                elif before.types[family] == "counter" and was <= now:
                    judged += 1
                    if not (was - RELATIVE * abs(was) <= mine <= now + RELATIVE * abs(now)):
                        wrong[key] = ((was, now), mine)
            # Only what is wrong in every round counts.
            failures = wrong if failures is None else \
                {k: v for k, v in wrong.items() if k in failures}
        print(f"\nvalues judged in the last round: {judged}")
        self.assertGreater(judged, 100)
        shown = {f"{name}{dict(labels)}": v for (name, labels), v in sorted(failures.items())[:40]}
        self.assertEqual(shown, {}, f"{len(failures)} series: (exporter's, telvar's)")


if __name__ == "__main__":
    unittest.main()
