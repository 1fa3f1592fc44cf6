"""telvar serve compresses what it sends when the request accepts it: the
coding the Accept-Encoding header ranks first, Vary on every answer, and the
event stream with each event readable as soon as it arrives."""

import json
import os
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import EventStream, ServerTest  # noqa: E402


def inflater(coding):
    # gzip's wrapper, or zlib's (HTTP's "deflate").
    return zlib.decompressobj(16 + zlib.MAX_WBITS if coding == "gzip" else zlib.MAX_WBITS)


class Answers(ServerTest):
    def test_the_coding_the_request_ranks_first(self):
        cases = [
            (None, None),
            ("gzip", "gzip"),
            ("gzip, deflate, br, zstd", "gzip"),
            ("deflate", "deflate"),
            ("gzip;q=0.2, deflate;q=0.9", "deflate"),
            ("gzip;q=0", None),
            ("br", None),
            ("*", "gzip"),
            ("gzip;q=0.5, identity", None),
        ]
        plain = self.server.get("/app.js")[2]
        self.assertGreater(len(plain), 10000)
        for header, expected in cases:
            with self.subTest(accept_encoding=header):
                status, headers, body = self.server.get(
                    "/app.js", headers={"Accept-Encoding": header} if header else {})
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("vary"), "Accept-Encoding")
                self.assertEqual(headers.get("content-encoding"), expected)
                self.assertEqual(int(headers["content-length"]), len(body))
                if expected:
                    self.assertLess(len(body), len(plain) / 2)
                    d = inflater(expected)
                    self.assertEqual(d.decompress(body) + d.flush(), plain)
                    self.assertTrue(d.eof)
                else:
                    self.assertEqual(body, plain)

    def test_every_kind_of_answer(self):
        # Sampled documents, the page, metrics, a list of thousands of
        # bytes; each inflates to what its type says.
        for path in ["/api/snapshot", "/api/processes?limit=0", "/api/load", "/", "/metrics",
                     "/api/interfaces"]:
            with self.subTest(path=path):
                status, headers, body = self.server.get(path, headers={"Accept-Encoding": "gzip"})
                self.assertEqual(status, 200, body)
                self.assertEqual(headers.get("content-encoding"), "gzip")
                self.assertEqual(headers.get("vary"), "Accept-Encoding")
                text = zlib.decompress(body, 16 + zlib.MAX_WBITS)
                self.assertGreater(len(text), len(body))
                if headers["content-type"].startswith("application/json"):
                    json.loads(text)
        # Errors are answers too (this one quotes the name it was sent).
        status, headers, body = self.server.get("/api/processes?" + "x" * 300 + "=1",
                                                headers={"Accept-Encoding": "gzip"})
        self.assertEqual(status, 400)
        self.assertEqual(headers.get("content-encoding"), "gzip")
        self.assertEqual(json.loads(zlib.decompress(body, 31))["error"],
                         "unknown parameter '" + "x" * 300 + "'")

    def test_a_body_too_small_to_gain_goes_plain(self):
        status, headers, body = self.server.get("/healthz", headers={"Accept-Encoding": "gzip"})
        self.assertEqual((status, body), (200, b"ok\n"))
        self.assertNotIn("content-encoding", headers)
        self.assertEqual(headers.get("vary"), "Accept-Encoding")

    def test_many_requests_in_turn_each_inflate_whole(self):
        # The compressors and buffers are reused: no answer may carry
        # another's bytes.
        for i in range(40):
            coding = ["gzip", "deflate"][i % 2]
            path = ["/api/snapshot", "/api/load", "/app.js", "/api/processes?limit=0"][i % 4]
            status, headers, body = self.server.get(path, headers={"Accept-Encoding": coding})
            self.assertEqual(headers.get("content-encoding"), coding, path)
            d = inflater(coding)
            text = d.decompress(body) + d.flush()
            self.assertTrue(d.eof, path)
            if path != "/app.js":
                json.loads(text)


class Stream(ServerTest):
    def read_events(self, coding, count):
        """The stream's events as they arrive, inflated; each read must
        end on an event's end."""
        stream = EventStream(self.server, headers={"Accept-Encoding": coding})
        try:
            self.assertEqual(stream.headers.get("content-encoding"), coding)
            self.assertEqual(stream.headers.get("vary"), "Accept-Encoding")
            d = inflater(coding)
            taken = 0
            text = b""
            deadline = time.monotonic() + 15
            while text.count(b"\n\n") < count:
                self.assertLess(time.monotonic(), deadline, text[-200:])
                coded = stream._decoded()
                if len(coded) > taken:
                    text += d.decompress(coded[taken:])
                    taken = len(coded)
                    # What has arrived is whole events: nothing is held back
                    # in the compressor until the next one.
                    self.assertTrue(text.endswith(b"\n\n"), text[-200:])
                    continue
                stream.sock.settimeout(10)
                data = stream.sock.recv(65536)
                self.assertTrue(data, "stream ended")
                stream.buffer += data
            return text.decode(), taken
        finally:
            stream.close()

    def test_each_event_arrives_whole_and_later_ones_cost_little(self):
        for coding in ["gzip", "deflate"]:
            with self.subTest(coding=coding):
                text, coded = self.read_events(coding, 5)
                blocks = text.split("\n\n")[:-1]
                self.assertEqual(blocks[0], "retry: 2000")
                ids = [int(b.split("\n")[0][4:]) for b in blocks[1:]]
                self.assertEqual(ids, list(range(ids[0], ids[0] + len(ids))))
                for b in blocks[1:]:
                    json.loads(b.split("\n", 1)[1][len("data: "):])
                # Rounds repeat most of the one before, which the window holds.
                self.assertLess(coded, len(text) / 4)

    def test_a_plain_stream_without_the_header(self):
        stream = EventStream(self.server)
        try:
            self.assertNotIn("content-encoding", stream.headers)
            self.assertEqual(stream.wait_blocks(2)[0], [("retry", "2000")])
        finally:
            stream.close()


if __name__ == "__main__":
    unittest.main()
