"""Every JSON query of the public header has a JSON Schema in docs/schema/,
and the live library's answers validate against it.

The queries are read from include/telvar.h: every `const char *telvar_<name>(...)`
except telvar_last_error. Each needs docs/schema/<name>.schema.json. The
library is loaded directly with ctypes from TELVAR_LIBRARY (not through the
Python host), and each query is called with the argument rows of ARGUMENTS.

Adding a query: put its schema beside the others; when it takes arguments, add
a row to ARGUMENTS (values may be callables, evaluated at call time, e.g. for a
pid); when it returns text that is not JSON, name it in NOT_JSON instead of
giving it a schema.
"""

import ctypes
import json
import os
import pathlib
import re
import unittest

import jsonschema

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADER = ROOT / "include" / "telvar.h"
SCHEMAS = ROOT / "docs" / "schema"

# Argument rows per query that takes arguments; each row is one call.
ARGUMENTS = {
    "processes": [(10, 0), (5, 1), (5, 2), (5, 3), (0, 0), (-1, 9)],
    "process_tree": [(3,), (0,)],
    "history": [(metric, 300) for metric in range(8)] + [(0, 1), (8, 10), (-1, 10), (0, 0)],
    "cpu_core_history": [(300,), (1,), (0,)],
    # This process first (the key-set check uses the first row), then pid 1,
    # which even root may not read in full, and pids that name no process.
    "process": [(os.getpid,), (1,), (0,), (-1,)],
    "cgroup": [(0,), (os.getpid,), (1,)],
    "cgroups": [(0, 0), (5, 1), (5, 2), (0, 3), (-1, 9)],
    "metrics": [(0,), (1,), (2,), (3,)],
    "threads": [(os.getpid,), (1,), (0,), (-1,)],
    "open_files": [(os.getpid,), (1,), (0,), (-1,)],
}

# Queries whose text is not JSON: they need no schema; their answers are
# only checked to be text (valid UTF-8, no NUL before the end).
NOT_JSON = {
    "metrics": "OpenMetrics text exposition",
}

# Documents whose objects may carry keys beyond their schema's properties
# (none so far: every document's keys are fixed).
OPEN_DOCUMENTS = set()

C_TYPES = {
    "int": ctypes.c_int,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "int64_t": ctypes.c_int64,
    "uint64_t": ctypes.c_uint64,
    "double": ctypes.c_double,
    "const char *": ctypes.c_char_p,
}


def header_queries(text):
    """{name: [(type, parameter name), ...]} of the JSON-text queries."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    queries = {}
    pattern = r"\bconst\s+char\s*\*\s*telvar_(\w+)\s*\(([^)]*)\)"
    for name, params in re.findall(pattern, text):
        if name == "last_error":
            continue
        queries[name] = parse_params(params)
    return queries


def parse_params(params):
    params = " ".join(params.split())
    if params in ("", "void"):
        return []
    out = []
    for param in params.split(","):
        m = re.fullmatch(r"\s*(.*?)\s*\b(\w+)\s*", param)
        ctype = re.sub(r"\s*\*\s*", " *", m.group(1)).strip()
        out.append((ctype, m.group(2)))
    return out


def load_library():
    lib = ctypes.CDLL(os.environ["TELVAR_LIBRARY"])
    lib.telvar_init.restype = ctypes.c_int32
    lib.telvar_cleanup.restype = None
    return lib


def bind(lib, name, params):
    fn = getattr(lib, "telvar_" + name)
    fn.restype = ctypes.c_char_p
    fn.argtypes = [C_TYPES[ctype] for ctype, _ in params]
    return fn


def call_values(row):
    values = []
    for value in row:
        value = value() if callable(value) else value
        values.append(value.encode() if isinstance(value, str) else value)
    return values


def reject_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key in %r" % keys)
    return dict(pairs)


def parse_document(raw):
    return json.loads(raw.decode("utf-8"), object_pairs_hook=reject_duplicates)


def schema_store():
    store = {}
    for path in SCHEMAS.glob("*.schema.json"):
        store[path.as_uri()] = json.loads(path.read_text())
    return store


def validator(name, store):
    uri = (SCHEMAS / (name + ".schema.json")).as_uri()
    schema = store[uri]
    resolver = jsonschema.RefResolver(base_uri=uri, referrer=schema, store=store)
    return jsonschema.Draft202012Validator(schema, resolver=resolver)


class Schemas(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.queries = header_queries(HEADER.read_text())
        cls.store = schema_store()
        cls.lib = load_library()
        if cls.lib.telvar_init() != 0:
            raise RuntimeError("telvar_init failed")
        # Two snapshots, so that the history queries have samples to show.
        snapshot = bind(cls.lib, "snapshot", [])
        snapshot()
        snapshot()

    @classmethod
    def tearDownClass(cls):
        cls.lib.telvar_cleanup()

    def json_queries(self):
        return sorted(n for n in self.queries if n not in NOT_JSON)

    def rows(self, name):
        params = self.queries[name]
        if not params:
            return [()]
        return ARGUMENTS[name]

    def test_the_header_declares_the_original_queries(self):
        for name in ["cpu", "memory", "disks", "network", "processes", "process_tree", "gpu",
                     "system", "battery", "history", "cpu_core_history", "snapshot"]:
            self.assertIn(name, self.queries)
        self.assertEqual(self.queries["processes"],
                         [("int32_t", "limit"), ("int32_t", "sort")])

    def test_every_json_query_has_a_schema_and_no_schema_lacks_a_query(self):
        files = {p.name[: -len(".schema.json")] for p in SCHEMAS.glob("*.schema.json")}
        missing = sorted(set(self.json_queries()) - files)
        self.assertEqual(missing, [], "queries without docs/schema/<name>.schema.json")
        stale = sorted(files - set(self.json_queries()))
        self.assertEqual(stale, [], "schemas of no JSON query in include/telvar.h")

    def test_every_schema_is_a_valid_draft_2020_12_schema(self):
        for uri, schema in self.store.items():
            with self.subTest(schema=uri.rsplit("/", 1)[-1]):
                self.assertEqual(schema.get("$schema"),
                                 "https://json-schema.org/draft/2020-12/schema")
                jsonschema.Draft202012Validator.check_schema(schema)

    def test_argument_rows_match_the_header(self):
        for name, params in self.queries.items():
            with self.subTest(query=name):
                for ctype, _ in params:
                    self.assertIn(ctype, C_TYPES, "telvar_%s: no ctypes mapping for %r"
                                  % (name, ctype))
                if params:
                    signature = ", ".join("%s %s" % p for p in params)
                    self.assertIn(name, ARGUMENTS, "telvar_%s(%s) takes arguments: add its "
                                  "rows to ARGUMENTS in tests/schema/test_schemas.py"
                                  % (name, signature))
                    for row in ARGUMENTS[name]:
                        self.assertEqual(len(row), len(params),
                                         "telvar_%s(%s): row %r" % (name, signature, row))
        stale = sorted(set(ARGUMENTS) - set(self.queries))
        self.assertEqual(stale, [], "ARGUMENTS rows for queries the header no longer has")

    def test_argument_rows_call_every_word_of_the_table_of_queries(self):
        """Each word of a choice (a sort key, a history metric, a metrics
        format and names) is called at least once, so its answer meets the
        schema; the words come from the command's table of queries."""
        program = os.environ.get("TELVAR_QUERY_TABLE")
        if not program:
            self.skipTest("TELVAR_QUERY_TABLE names no program printing the table")
        import subprocess
        table = json.loads(subprocess.run([program], check=True, capture_output=True,
                                          text=True).stdout)
        for q in table:
            name = q["function"][len("telvar_"):]
            args = [a for a in q["arguments"] if not a["served_only"] and a["kind"] != "text"]
            choices = [(i, a) for i, a in enumerate(args) if a["kind"] == "choice"]
            if not choices:
                continue
            with self.subTest(query=name):
                rows = ARGUMENTS[name]
                if len(args) == len(self.queries[name]):
                    for i, a in choices:
                        called = {row[i] for row in rows}
                        missing = sorted(set(a["words"].values()) - called)
                        self.assertEqual(missing, [], "%s: words never called" % a["name"])
                else:
                    # Choices that add up to one C argument (the metrics format):
                    # every sum.
                    sums = {0}
                    for _, a in choices:
                        sums = {s + code for s in sums for code in a["words"].values()}
                    called = {row[0] for row in rows}
                    self.assertEqual(sorted(sums - called), [])

    def test_live_output_validates(self):
        for name in self.json_queries():
            if self.queries[name] and name not in ARGUMENTS:
                continue  # reported by test_argument_rows_match_the_header
            fn = bind(self.lib, name, self.queries[name])
            check = validator(name, self.store)
            for row in self.rows(name):
                with self.subTest(query=name, arguments=row):
                    raw = fn(*call_values(row))
                    self.assertIsNotNone(raw)
                    doc = parse_document(raw)
                    errors = sorted(check.iter_errors(doc), key=lambda e: list(e.path))
                    self.assertEqual([], ["%s: %s" % (list(e.path), e.message) for e in errors],
                                     raw[:2000])

    def test_text_queries_answer_text(self):
        for name in sorted(n for n in self.queries if n in NOT_JSON):
            if self.queries[name] and name not in ARGUMENTS:
                continue  # reported by test_argument_rows_match_the_header
            fn = bind(self.lib, name, self.queries[name])
            for row in self.rows(name):
                with self.subTest(query=name, arguments=row):
                    raw = fn(*call_values(row))
                    self.assertIsNotNone(raw)
                    raw.decode("utf-8")

    def test_schemas_reject_a_changed_key_set(self):
        """A schema too loose to notice a lost or an extra key validates nothing."""
        for name in self.json_queries():
            if name in OPEN_DOCUMENTS or (self.queries[name] and name not in ARGUMENTS):
                continue
            fn = bind(self.lib, name, self.queries[name])
            check = validator(name, self.store)
            doc = parse_document(fn(*call_values(self.rows(name)[0])))
            target = doc[0] if isinstance(doc, list) and doc else doc
            if not isinstance(target, dict):
                continue
            with self.subTest(query=name, change="extra key"):
                target["unexpected_key"] = 1
                self.assertFalse(check.is_valid(doc))
                del target["unexpected_key"]
            for key in list(target):
                with self.subTest(query=name, change="without " + key):
                    value = target.pop(key)
                    self.assertFalse(check.is_valid(doc))
                    target[key] = value


class HeaderParsing(unittest.TestCase):
    def test_declarations_with_comments_and_line_breaks(self):
        text = """
        /* const char *telvar_commented(void) is not a query */
        TELVAR_API const char *telvar_one(void) TELVAR_NOEXCEPT;
        TELVAR_API const char* telvar_two(int32_t pid,
                                          const char *path) TELVAR_NOEXCEPT;
        TELVAR_API const char *telvar_last_error(void) TELVAR_NOEXCEPT;
        TELVAR_API int32_t telvar_signal_process(int32_t pid, int32_t sig) TELVAR_NOEXCEPT;
        """
        self.assertEqual(header_queries(text), {
            "one": [],
            "two": [("int32_t", "pid"), ("const char *", "path")],
        })


if __name__ == "__main__":
    unittest.main()
