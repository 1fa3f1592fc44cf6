'use strict';
// telvar for Node: the machine's measurements as JavaScript objects.
//
// Every query calls the telvar shared library through koffi and returns its
// JSON document parsed. The library is found, in this order, at the path in
// TELVAR_LIBRARY, inside this package (lib/libtelvar.so, put there when the
// package is packed), in a checkout's build/ (cmake -S . -B build), in the
// libdir that pkg-config names for telvar, and by
// the name libtelvar.so.0 through the dynamic loader's usual search.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const ENVIRONMENT_VARIABLE = 'TELVAR_LIBRARY';
const BUNDLED = path.join(__dirname, 'lib', 'libtelvar.so');
const SONAME = 'libtelvar.so.0';
// In a checkout, the library of the build the README's commands make.
const CHECKOUT_BUILD = path.join(__dirname, '..', 'build', 'libtelvar.so');

/** Orders of processes(), by name. */
const SORT_KEYS = Object.freeze({ cpu: 0, memory: 1, pid: 2, name: 3 });
/** Orders of cgroups(), by name. */
const CGROUP_SORT_KEYS = Object.freeze({ cpu: 0, memory: 1, io: 2, path: 3 });
/** Series of history(), by name. */
const METRICS = Object.freeze({
  cpu: 0,
  memory: 1,
  'net-down': 2,
  'net-up': 3,
  'disk-read': 4,
  'disk-write': 5,
  gpu: 6,
  'cpu-temp': 7,
});
/** Formats of metrics(), by name. */
const METRICS_FORMATS = Object.freeze({ prometheus: 0, openmetrics: 1 });
/** Names of the families of metrics(): telvar's own, or the node exporter's. */
const METRICS_NAMES = Object.freeze({ telvar: 0, node: 2 });

const INT32_MIN = -(2 ** 31);
const INT32_MAX = 2 ** 31 - 1;
const UINT64_MAX = 0xffffffffffffffffn;
// The library keeps this many bytes of a process filter.
const MAX_FILTER_BYTES = 127;

// The arguments each query checks, by its C name: a whole number's range and
// a choice's words, each with its default (none: required). A test holds
// them against the command's table of queries.
const whole = (min, max, fallback) => Object.freeze({ kind: 'whole', min, max, default: fallback });
const choice = (words, fallback) => Object.freeze({ kind: 'choice', words, default: fallback });
const LIMIT = whole(0, INT32_MAX, 0);
const COUNT = whole(1, INT32_MAX, 300);
const PID = whole(1, INT32_MAX);
const ARGUMENTS = Object.freeze({
  telvar_processes: Object.freeze({ limit: LIMIT, sort: choice(SORT_KEYS, 'cpu') }),
  telvar_process_tree: Object.freeze({ limit: LIMIT }),
  telvar_history: Object.freeze({ metric: choice(METRICS), count: COUNT }),
  telvar_process: Object.freeze({ pid: PID }),
  telvar_cgroup: Object.freeze({ pid: whole(0, INT32_MAX, 0) }),
  telvar_cgroups: Object.freeze({ limit: LIMIT, sort: choice(CGROUP_SORT_KEYS, 'cpu') }),
  telvar_threads: Object.freeze({ pid: PID }),
  telvar_open_files: Object.freeze({ pid: PID }),
  telvar_cpu_core_history: Object.freeze({ count: COUNT }),
  telvar_metrics: Object.freeze({ format: choice(METRICS_FORMATS, 'prometheus'), names: choice(METRICS_NAMES, 'telvar') }),
});

/** Thrown when the shared library cannot be found or loaded. */
class LibraryNotFoundError extends Error {
  constructor(tried, reasons) {
    super(
      `telvar: cannot load the telvar library; looked at ${tried.join(', ')} ` +
        `(${reasons.join('; ')}). Set ${ENVIRONMENT_VARIABLE} to the path of ` +
        'libtelvar.so, or install telvar where the dynamic loader finds it.',
    );
    this.name = 'LibraryNotFoundError';
    this.tried = tried;
  }
}

let lib = null;
const functions = new Map();

function pkgConfigLibrary() {
  try {
    const libdir = execFileSync('pkg-config', ['--variable=libdir', 'telvar'], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
      timeout: 5000,
    }).trim();
    const file = libdir && path.join(libdir, SONAME);
    return file && fs.existsSync(file) ? file : null;
  } catch {
    return null;
  }
}

function candidates() {
  // An explicit choice is never second-guessed.
  const fromEnv = process.env[ENVIRONMENT_VARIABLE];
  if (fromEnv) return [fromEnv];
  const list = [];
  if (fs.existsSync(BUNDLED)) list.push(BUNDLED);
  if (fs.existsSync(path.join(__dirname, '..', 'CMakeLists.txt')) && fs.existsSync(CHECKOUT_BUILD)) {
    list.push(CHECKOUT_BUILD);
  }
  const installed = pkgConfigLibrary();
  if (installed) list.push(installed);
  list.push(SONAME);
  return list;
}

function library() {
  if (lib) return lib;
  const koffi = require('koffi');
  const tried = candidates();
  const reasons = [];
  for (const file of tried) {
    try {
      lib = koffi.load(file);
      return lib;
    } catch (err) {
      reasons.push(String(err.message || err).split('\n')[0]);
    }
  }
  throw new LibraryNotFoundError(tried, reasons);
}

function fn(prototype) {
  let f = functions.get(prototype);
  if (!f) {
    f = library().func(prototype);
    functions.set(prototype, f);
  }
  return f;
}

function describe(value) {
  if (value === undefined) return 'nothing (undefined)';
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'string') return `the string ${JSON.stringify(value)}`;
  return `${typeof value} ${String(value)}`;
}

function int32(name, value, least = INT32_MIN) {
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    throw new TypeError(`${name} must be an integer, not ${describe(value)}`);
  }
  if (value < least || value > INT32_MAX) {
    throw new RangeError(`${name} must be an integer from ${least} to ${INT32_MAX}, not ${value}`);
  }
  return value;
}

const positive = (name, value) => int32(name, value, 1);

// A code given by name or by number.
function code(name, value, table) {
  const names = Object.keys(table).join(', ');
  if (typeof value === 'string') {
    if (!Object.hasOwn(table, value)) throw new RangeError(`${name} must be one of ${names}, not ${JSON.stringify(value)}`);
    return table[value];
  }
  if (typeof value !== 'number') {
    throw new TypeError(`${name} must be one of ${names} or its number, not ${describe(value)}`);
  }
  int32(name, value);
  if (!Object.values(table).includes(value)) {
    throw new RangeError(`${name} must be one of ${names} (${Object.values(table).join(', ')}), not ${value}`);
  }
  return value;
}

function uint64(name, value) {
  let v = value;
  if (typeof v === 'number' && Number.isSafeInteger(v)) v = BigInt(v);
  if (typeof v !== 'bigint') throw new TypeError(`${name} must be an integer or a bigint, not ${describe(value)}`);
  if (v < 0n || v > UINT64_MAX) throw new RangeError(`${name} must be from 0 to ${UINT64_MAX}, not ${v}`);
  return v;
}

// The options object of a list query: an object or nothing, never a number
// or a string taken for one.
function options(value) {
  if (value === undefined) return {};
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new TypeError(`options must be an object such as { limit: 10 }, not ${describe(value)}`);
  }
  return value;
}

// A signal as process.kill() takes it: a number, or a name with or without
// "SIG" ('SIGTERM', 'TERM').
function signalNumber(name, value, least) {
  if (typeof value === 'string') {
    const upper = value.toUpperCase();
    const number = os.constants.signals[upper.startsWith('SIG') ? upper : `SIG${upper}`];
    if (number === undefined) {
      throw new RangeError(`${name} must be a signal name such as 'SIGTERM' or 'KILL', or a number, not ${JSON.stringify(value)}`);
    }
    return number;
  }
  if (typeof value !== 'number') {
    throw new TypeError(`${name} must be a signal number or name, not ${describe(value)}`);
  }
  return int32(name, value, least);
}

// One argument of a query, checked as ARGUMENTS declares it; undefined
// takes its default.
function argument(cname, name, value) {
  const rule = ARGUMENTS[cname][name];
  const given = value === undefined && rule.default !== undefined ? rule.default : value;
  if (rule.kind === 'choice') return code(name, given, rule.words);
  return int32(name, given, rule.min);
}

// The queries whose "{}" means the thing asked for does not exist: their
// functions throw the library's message instead.
const MISSING_ON_EMPTY = Object.freeze(['telvar_process', 'telvar_cgroup', 'telvar_threads', 'telvar_open_files']);

const api = {};
// The library's queries by their JavaScript names (name -> C function): one
// place, so a test can hold it against the header.
const QUERIES = {};

// Defines a JSON query. argsOf checks the JavaScript arguments and turns them
// into the C ones; parse turns the text into the result.
function defineQuery(name, cname, ctypes, argsOf = () => [], parse = MISSING_ON_EMPTY.includes(cname) ? orError : JSON.parse) {
  const prototype = `const char *${cname}(${ctypes.length ? ctypes.join(', ') : 'void'})`;
  QUERIES[name] = cname;
  api[name] = (...argv) => {
    const args = argsOf(...argv);
    return parse(fn(prototype)(...args));
  };
}

function orError(text) {
  const doc = JSON.parse(text);
  if (doc && typeof doc === 'object' && !Array.isArray(doc) && Object.keys(doc).length === 0) {
    throw new Error(api.lastError());
  }
  return doc;
}

defineQuery('snapshot', 'telvar_snapshot', []);
defineQuery('cpu', 'telvar_cpu', []);
defineQuery('memory', 'telvar_memory', []);
defineQuery('disks', 'telvar_disks', []);
defineQuery('network', 'telvar_network', []);
defineQuery('gpu', 'telvar_gpu', []);
defineQuery('system', 'telvar_system', []);
defineQuery('battery', 'telvar_battery', []);
// The busiest processes first; limit 0 means all.
defineQuery('processes', 'telvar_processes', ['int32_t', 'int32_t'], (opts) => {
  const { limit, sort } = options(opts);
  return [argument('telvar_processes', 'limit', limit), argument('telvar_processes', 'sort', sort)];
});
// The process forest; limit 0 means all.
defineQuery('processTree', 'telvar_process_tree', ['int32_t'], (opts) => {
  const { limit } = options(opts);
  return [argument('telvar_process_tree', 'limit', limit)];
});
// The newest samples of one series, oldest first.
defineQuery('history', 'telvar_history', ['int32_t', 'int32_t'], (metric, count) => [
  argument('telvar_history', 'metric', metric),
  argument('telvar_history', 'count', count),
]);
defineQuery('cpuCoreHistory', 'telvar_cpu_core_history', ['int32_t'], (count) => [
  argument('telvar_cpu_core_history', 'count', count),
]);
defineQuery('load', 'telvar_load', []);
defineQuery('memoryDetail', 'telvar_memory_detail', []);
defineQuery('interfaces', 'telvar_interfaces', []);
defineQuery('filesystems', 'telvar_filesystems', []);
defineQuery('blockDevices', 'telvar_block_devices', []);
defineQuery('sensors', 'telvar_sensors', []);
// One process in depth; throws when there is no such process.
defineQuery('process', 'telvar_process', ['int32_t'], (pid) => [argument('telvar_process', 'pid', pid)]);
// The cgroup of a process (0: this one); throws when it cannot be read.
defineQuery('cgroup', 'telvar_cgroup', ['int32_t'], (pid) => [argument('telvar_cgroup', 'pid', pid)]);
// The machine's cgroups, busiest first; limit 0 means all.
defineQuery('cgroups', 'telvar_cgroups', ['int32_t', 'int32_t'], (opts) => {
  const { limit, sort } = options(opts);
  return [argument('telvar_cgroups', 'limit', limit), argument('telvar_cgroups', 'sort', sort)];
});
// Every socket of this network namespace with the processes that hold it.
defineQuery('connections', 'telvar_connections', []);
// Every thread of one process; throws when there is no such process.
defineQuery('threads', 'telvar_threads', ['int32_t'], (pid) => [argument('telvar_threads', 'pid', pid)]);
// Every open descriptor of one process; throws when there is no such process.
defineQuery('openFiles', 'telvar_open_files', ['int32_t'], (pid) => [argument('telvar_open_files', 'pid', pid)]);
// The machine as a metrics exposition: text, not JSON; names 'node' names
// the families as the Prometheus node exporter does.
defineQuery(
  'metrics',
  'telvar_metrics',
  ['int32_t'],
  (format, names) => [argument('telvar_metrics', 'format', format) | argument('telvar_metrics', 'names', names)],
  (text) => text,
);

/** Only processes whose name or command line holds text ('' or null lists all). */
api.setProcessFilter = (text) => {
  if (text !== null && typeof text !== 'string') throw new TypeError(`text must be a string or null, not ${describe(text)}`);
  if (text !== null && text.includes('\0')) throw new RangeError('text must not contain a NUL character');
  // The library would cut a longer one short and match what was not asked for.
  if (text !== null && Buffer.byteLength(text, 'utf8') > MAX_FILTER_BYTES) {
    throw new RangeError(`text must be at most ${MAX_FILTER_BYTES} bytes in UTF-8, not ${Buffer.byteLength(text, 'utf8')}`);
  }
  fn('void telvar_set_process_filter(const char *text)')(text);
};

/** Milliseconds taken as the time since the previous reading on a first reading. */
api.setInterval = (ms) => {
  fn('void telvar_set_interval(int32_t interval_ms)')(positive('ms', ms));
};

/** How many of the busiest cgroups metrics() shows in its per-cgroup families (0 for none; 50 until set). */
api.setMetricsCgroups = (limit) => {
  fn('int32_t telvar_set_metrics_cgroups(int32_t limit)')(int32('limit', limit, 0));
};

/**
 * Sends sig to pid. The library sends SIGTERM for signal numbers below 1, so
 * they are refused here: signalProcess(pid, startTicks, 0) asks whether a
 * process still lives.
 */
api.kill = (pid, sig = 15) => {
  const call = fn('int32_t telvar_kill_process(int32_t pid, int32_t sig)');
  if (call(positive('pid', pid), signalNumber('sig', sig, 1)) !== 0) throw new Error(api.lastError());
};

/**
 * Sends sig to pid only while pid is still the process that started at
 * startTicks (its start_ticks), so a recycled pid is never hit. Signal 0
 * only checks that it is the same process. Throws when nothing was sent.
 */
api.signalProcess = (pid, startTicks, sig = 15) => {
  const call = fn('int32_t telvar_signal_process(int32_t pid, uint64_t start_ticks, int32_t sig)');
  if (call(positive('pid', pid), uint64('startTicks', startTicks), signalNumber('sig', sig, 0)) !== 0) {
    throw new Error(api.lastError());
  }
};

api.lastError = () => fn('const char *telvar_last_error(void)')();
/** The kind of lastError()'s message, as telvar.h numbers them (telvar_error_code). */
api.lastErrorCode = () => fn('int32_t telvar_last_error_code(void)')();
api.platform = () => fn('int32_t telvar_platform(void)')();
api.init = () => {
  fn('int32_t telvar_init(void)')();
};
api.cleanup = () => {
  fn('void telvar_cleanup(void)')();
};

module.exports = Object.freeze({
  ...api,
  SORT_KEYS,
  CGROUP_SORT_KEYS,
  METRICS,
  METRICS_FORMATS,
  METRICS_NAMES,
  MAX_FILTER_BYTES,
  ARGUMENTS,
  MISSING_ON_EMPTY,
  QUERIES: Object.freeze(QUERIES),
  LibraryNotFoundError,
});
