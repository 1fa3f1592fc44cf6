'use strict';
// telvar for Node: the machine's measurements as JavaScript objects.
//
// Every query calls the telvar shared library through koffi and returns its
// JSON document parsed. The library is found, in this order, at the path in
// TELVAR_LIBRARY, inside this package (lib/libtelvar.so, put there when the
// package is packed), in the libdir that pkg-config names for telvar, and by
// the name libtelvar.so.0 through the dynamic loader's usual search.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const ENVIRONMENT_VARIABLE = 'TELVAR_LIBRARY';
const BUNDLED = path.join(__dirname, 'lib', 'libtelvar.so');
const SONAME = 'libtelvar.so.0';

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

const INT32_MIN = -(2 ** 31);
const INT32_MAX = 2 ** 31 - 1;
const UINT64_MAX = 0xffffffffffffffffn;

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

const nonNegative = (name, value) => int32(name, value, 0);
const positive = (name, value) => int32(name, value, 1);

// A code given by name or by number.
function code(name, value, table) {
  const names = Object.keys(table).join(', ');
  if (typeof value === 'string') {
    if (!Object.hasOwn(table, value)) throw new RangeError(`${name} must be one of ${names}, not ${JSON.stringify(value)}`);
    return table[value];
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

const api = {};
// The library's queries by their JavaScript names (name -> C function): one
// place, so a test can hold it against the header.
const QUERIES = {};

// Defines a JSON query. argsOf checks the JavaScript arguments and turns them
// into the C ones; parse turns the text into the result.
function defineQuery(name, cname, ctypes, argsOf = () => [], parse = JSON.parse) {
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
defineQuery('processes', 'telvar_processes', ['int32_t', 'int32_t'], ({ limit = 0, sort = 'cpu' } = {}) => [
  nonNegative('limit', limit),
  code('sort', sort, SORT_KEYS),
]);
// The process forest; limit 0 means all.
defineQuery('processTree', 'telvar_process_tree', ['int32_t'], ({ limit = 0 } = {}) => [nonNegative('limit', limit)]);
// The newest samples of one series, oldest first.
defineQuery('history', 'telvar_history', ['int32_t', 'int32_t'], (metric, count = 60) => [
  code('metric', metric, METRICS),
  positive('count', count),
]);
defineQuery('cpuCoreHistory', 'telvar_cpu_core_history', ['int32_t'], (count = 60) => [positive('count', count)]);
defineQuery('load', 'telvar_load', []);
defineQuery('memoryDetail', 'telvar_memory_detail', []);
defineQuery('interfaces', 'telvar_interfaces', []);
defineQuery('filesystems', 'telvar_filesystems', []);
defineQuery('blockDevices', 'telvar_block_devices', []);
defineQuery('sensors', 'telvar_sensors', []);
// One process in depth; throws when there is no such process.
defineQuery('process', 'telvar_process', ['int32_t'], (pid) => [positive('pid', pid)], orError);
// The cgroup of a process (0: this one); throws when it cannot be read.
defineQuery('cgroup', 'telvar_cgroup', ['int32_t'], (pid = 0) => [nonNegative('pid', pid)], orError);
// The machine's cgroups, busiest first; limit 0 means all.
defineQuery('cgroups', 'telvar_cgroups', ['int32_t', 'int32_t'], ({ limit = 0, sort = 'cpu' } = {}) => [
  nonNegative('limit', limit),
  code('sort', sort, CGROUP_SORT_KEYS),
]);
// Every socket of this network namespace with the processes that hold it.
defineQuery('connections', 'telvar_connections', []);
// Every thread of one process; throws when there is no such process.
defineQuery('threads', 'telvar_threads', ['int32_t'], (pid) => [positive('pid', pid)], orError);
// Every open descriptor of one process; throws when there is no such process.
defineQuery('openFiles', 'telvar_open_files', ['int32_t'], (pid) => [positive('pid', pid)], orError);
// The machine as a metrics exposition: text, not JSON.
defineQuery('metrics', 'telvar_metrics', ['int32_t'], (format = 'prometheus') => [code('format', format, METRICS_FORMATS)], (text) => text);

/** Only processes whose name or command line holds text ('' lists all). */
api.setProcessFilter = (text) => {
  if (typeof text !== 'string') throw new TypeError(`text must be a string, not ${describe(text)}`);
  if (text.includes('\0')) throw new RangeError('text must not contain a NUL character');
  fn('void telvar_set_process_filter(const char *text)')(text);
};

/** Milliseconds taken as the time since the previous reading on a first reading. */
api.setInterval = (ms) => {
  fn('void telvar_set_interval(int32_t interval_ms)')(positive('ms', ms));
};

/**
 * Sends sig to pid. The library sends SIGTERM for signal numbers below 1, so
 * they are refused here: signalProcess(pid, startTicks, 0) asks whether a
 * process still lives.
 */
api.kill = (pid, sig = 15) => {
  const call = fn('int32_t telvar_kill_process(int32_t pid, int32_t sig)');
  if (call(positive('pid', pid), positive('sig', sig)) !== 0) throw new Error(api.lastError());
};

/**
 * Sends sig to pid only while pid is still the process that started at
 * startTicks (its start_ticks), so a recycled pid is never hit. Signal 0
 * only checks that it is the same process. Throws when nothing was sent.
 */
api.signalProcess = (pid, startTicks, sig = 15) => {
  const call = fn('int32_t telvar_signal_process(int32_t pid, uint64_t start_ticks, int32_t sig)');
  if (call(positive('pid', pid), uint64('startTicks', startTicks), nonNegative('sig', sig)) !== 0) {
    throw new Error(api.lastError());
  }
};

api.lastError = () => fn('const char *telvar_last_error(void)')();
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
  QUERIES: Object.freeze(QUERIES),
  LibraryNotFoundError,
});
