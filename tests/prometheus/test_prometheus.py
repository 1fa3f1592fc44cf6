"""A real Prometheus scraping `telvar serve`: one server, then a fleet of three.

Needs the Debian package prometheus (prometheus and promtool on PATH) and the
telvar command in TELVAR_CLI. Everything listens on 127.0.0.1 only.
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
import urllib.parse

from fleet_support import PROMTOOL, TELVAR, free_port, get, wait_until

PROMETHEUS = shutil.which("prometheus")


class Servers:
    """telvar serve on the given ports, stopped with SIGTERM at the end."""

    def __init__(self, count):
        self.ports = [free_port() for _ in range(count)]
        self.procs = [
            subprocess.Popen([TELVAR, "serve", "--listen", f"127.0.0.1:{port}", "--interval", "1"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
            for port in self.ports
        ]
        for port in self.ports:
            wait_until(f"telvar serve on {port}",
                       lambda: get(f"http://127.0.0.1:{port}/healthz")[0] == 200)

    def stop(self):
        for p in self.procs:
            p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class Prometheus:
    """A Prometheus server with its own data directory, scraping every second."""

    def __init__(self, targets):
        self.dir = tempfile.mkdtemp(prefix="telvar-prometheus-")
        self.port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: telvar\n    static_configs:\n"
                    f"      - targets: {json.dumps(targets)}\n")
        self.proc = subprocess.Popen(
            [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={self.dir}/data",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.dir, "log"), "w"))
        wait_until("prometheus ready",
                   lambda: get(f"http://127.0.0.1:{self.port}/-/ready")[0] == 200)

    def query(self, promql):
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": promql})
        _, _, body = get(url)
        doc = json.loads(body)
        if doc["status"] != "success":
            raise AssertionError(doc)
        return doc["data"]["result"]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(PROMETHEUS and PROMTOOL, "the prometheus package is not installed")
class PrometheusScrapes(unittest.TestCase):
    def test_one_server_is_scraped_and_its_metrics_pass_promtool(self):
        servers = Servers(1)
        self.addCleanup(servers.stop)
        base = f"http://127.0.0.1:{servers.ports[0]}"

        status, headers, text = get(base + "/metrics")
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, text=True,
                               capture_output=True)
        self.assertEqual((check.returncode, check.stdout, check.stderr), (0, "", ""))

        # Prometheus asks for OpenMetrics first and gets it.
        _, headers, om = get(base + "/metrics", {
            "Accept": "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5"})
        self.assertTrue(headers["Content-Type"].startswith("application/openmetrics-text; version=1.0.0"))
        self.assertTrue(om.endswith("# EOF\n"))

        prom = Prometheus([f"127.0.0.1:{servers.ports[0]}"])
        self.addCleanup(prom.stop)
        up = wait_until("up == 1", lambda: prom.query('up{job="telvar"} == 1'))
        self.assertEqual(len(up), 1)
        rates = wait_until("a CPU rate", lambda: prom.query("rate(telvar_cpu_seconds_total[5s])"))
        self.assertTrue(all(r["metric"]["instance"] == f"127.0.0.1:{servers.ports[0]}" for r in rates))
        self.assertEqual({r["metric"]["mode"] for r in rates} >= {"user", "system", "idle"}, True)
        # Every scrape succeeded: no sample of up is 0.
        self.assertEqual(prom.query('min_over_time(up{job="telvar"}[1m]) == 0'), [])

    def test_a_fleet_of_three_is_seen_over_instance(self):
        servers = Servers(3)
        self.addCleanup(servers.stop)
        targets = [f"127.0.0.1:{p}" for p in servers.ports]
        prom = Prometheus(targets)
        self.addCleanup(prom.stop)
        wait_until("three targets up",
                   lambda: len(prom.query('up{job="telvar"} == 1')) == 3)
        # The fleet questions of docs/fleet.md answer for every machine.
        def of_all_three(promql):
            result = prom.query(promql)
            return result if len(result) == 3 else None

        busiest = wait_until("the busiest machines", lambda: of_all_three(
            'topk(3, sum by (instance) (rate(telvar_cpu_seconds_total{mode!="idle"}[5s])))'))
        self.assertEqual(sorted(r["metric"]["instance"] for r in busiest), sorted(targets))
        memory = prom.query("telvar_memory_available_bytes / telvar_memory_total_bytes")
        self.assertEqual(sorted(r["metric"]["instance"] for r in memory), sorted(targets))
        info = prom.query("count by (instance) (telvar_os_info)")
        self.assertEqual(sorted(r["metric"]["instance"] for r in info), sorted(targets))


if __name__ == "__main__":
    unittest.main()
