'use strict';
// The Node host against the real library (TELVAR_LIBRARY names the build's).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync, execFileSync } = require('node:child_process');

const telvar = require('..');

const root = path.resolve(__dirname, '..');
const header = fs.readFileSync(path.resolve(root, '..', 'include', 'telvar.h'), 'utf8');

test('every query of the header has a function, and no function names a query the header lacks', () => {
  const inHeader = [...header.matchAll(/const char \*(telvar_\w+)\(/g)]
    .map((m) => m[1])
    .filter((name) => name !== 'telvar_last_error')
    .sort();
  assert.deepEqual(Object.values(telvar.QUERIES).sort(), inHeader);
});

test('index.d.ts is what the schemas give', () => {
  const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'gen-types.js'), '--check'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
});

test('the declarations type-check ordinary use of the module', () => {
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  const r = spawnSync(process.execPath, [tsc, '-p', path.join(__dirname, 'types', 'tsconfig.json')], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});

test('queries return parsed documents', () => {
  const snap = telvar.snapshot();
  assert.deepEqual(Object.keys(snap), ['cpu', 'memory', 'disks', 'network', 'processes', 'gpu', 'battery', 'system']);
  assert.ok(snap.memory.total > 0);
  const two = telvar.processes({ limit: 2, sort: 'memory' });
  assert.equal(two.length, 2);
  assert.ok(two[0].memory_bytes >= two[1].memory_bytes);
  assert.deepEqual(telvar.processes({ limit: 1, sort: 'pid' }), telvar.processes({ limit: 1, sort: 2 }));
  assert.equal(telvar.history('cpu', 2).length, telvar.history(0, 2).length);
  const me = telvar.process(process.pid);
  assert.equal(me.pid, process.pid);
  assert.equal(me.ppid, process.ppid);
  assert.equal(me.cmdline[0], process.argv0);
  assert.equal(typeof telvar.metrics(), 'string');
  assert.match(telvar.metrics('openmetrics'), /# EOF\n$/);
});

test('bad arguments throw TypeError or RangeError naming the argument', () => {
  const cases = [
    [() => telvar.processes({ limit: -1 }), RangeError, /limit/],
    [() => telvar.processes({ limit: 1.5 }), TypeError, /limit/],
    [() => telvar.processes({ limit: 2 ** 31 }), RangeError, /limit/],
    [() => telvar.processes({ sort: 'size' }), RangeError, /sort must be one of cpu, memory, pid, name/],
    [() => telvar.processes({ sort: 9 }), RangeError, /sort/],
    [() => telvar.processTree({ limit: '3' }), TypeError, /limit must be an integer/],
    [() => telvar.history('swap'), RangeError, /metric/],
    [() => telvar.history('cpu', 0), RangeError, /count/],
    [() => telvar.cpuCoreHistory(null), TypeError, /count/],
    [() => telvar.process(0), RangeError, /pid/],
    [() => telvar.process('1'), TypeError, /pid/],
    [() => telvar.cgroup(-1), RangeError, /pid/],
    [() => telvar.cgroups({ sort: 'name' }), RangeError, /sort/],
    [() => telvar.metrics('json'), RangeError, /format/],
    [() => telvar.setProcessFilter(123), TypeError, /text must be a string/],
    [() => telvar.setProcessFilter(['a']), TypeError, /text must be a string or null, not an array/],
    [() => telvar.setProcessFilter('a\0b'), RangeError, /NUL/],
    [() => telvar.kill(1, 0), RangeError, /sig/],
    [() => telvar.kill(-1, 15), RangeError, /pid/],
    [() => telvar.signalProcess(1, -1n, 0), RangeError, /startTicks/],
    [() => telvar.signalProcess(1, '5', 0), TypeError, /startTicks/],
    [() => telvar.signalProcess(1, null, 15), TypeError, /^startTicks must be an integer or a bigint, not null$/],
    [() => telvar.signalProcess(1, 5n, -1), RangeError, /sig/],
    [() => telvar.setInterval(0), RangeError, /ms/],
    // An options object is an object: a number is not taken for "all".
    [() => telvar.processes(5), TypeError, /^options must be an object such as \{ limit: 10 \}, not number 5$/],
    [() => telvar.processTree('3'), TypeError, /^options must be an object .*, not the string "3"$/],
    [() => telvar.cgroups(null), TypeError, /^options must be an object .*, not null$/],
    // Messages name the argument and the value given.
    [() => telvar.history(), TypeError, /^metric must be one of cpu, .* or its number, not nothing \(undefined\)$/],
    [() => telvar.history(true), TypeError, /^metric must be one of .*, not boolean true$/],
    [() => telvar.setProcessFilter('a'.repeat(127) + 'ZZZ'), RangeError, /^text must be at most 127 bytes in UTF-8, not 130$/],
    [() => telvar.setProcessFilter('\u00e9'.repeat(64)), RangeError, /not 128$/],
    [() => telvar.kill(1, 'FROB'), RangeError, /^sig must be a signal name such as 'SIGTERM' or 'KILL', or a number, not "FROB"$/],
    [() => telvar.kill(1, {}), TypeError, /^sig must be a signal number or name, not object/],
  ];
  for (const [call, type, message] of cases) {
    assert.throws(call, (err) => err instanceof type && message.test(err.message), String(call));
  }
});

test('setProcessFilter(null) clears the filter as the C function does', () => {
  const child = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 30000)', `telvar-node-${process.pid}`], { stdio: 'ignore' });
  try {
    telvar.setProcessFilter(`telvar-node-${process.pid}`);
    assert.deepEqual(telvar.processes().map((p) => p.pid), [child.pid]);
    telvar.setProcessFilter(null);
    assert.ok(telvar.processes().length > 1);
  } finally {
    telvar.setProcessFilter('');
    child.kill('SIGKILL');
  }
});

test('signals by name as process.kill takes them', async () => {
  for (const [name, expected] of [['SIGTERM', 'SIGTERM'], ['KILL', 'SIGKILL'], ['sigusr1', 'SIGUSR1']]) {
    const child = spawn('sleep', ['30'], { stdio: 'ignore' });
    const ended = new Promise((resolve) => child.on('exit', (code, sig) => resolve(sig)));
    try {
      if (name === 'KILL') telvar.signalProcess(child.pid, telvar.process(child.pid).start_ticks, name);
      else telvar.kill(child.pid, name);
      assert.equal(await ended, expected);
    } finally {
      child.kill('SIGKILL');
    }
  }
});

test('each argument is checked as the command\'s table of queries declares it', (t) => {
  const program = process.env.TELVAR_QUERY_TABLE;
  if (!program) {
    t.skip('TELVAR_QUERY_TABLE names no program printing the table');
    return;
  }
  const table = JSON.parse(execFileSync(program, { encoding: 'utf8' }));
  const declared = {};
  for (const q of table) {
    // Texts (the filter, a route's cgroup) are the hosts' own to offer.
    const args = q.arguments.filter((a) => a.kind !== 'text');
    if (args.length) declared[q.function] = Object.fromEntries(args.map((a) => [a.name, a]));
  }
  assert.deepEqual(Object.keys(telvar.ARGUMENTS).sort(), Object.keys(declared).sort());
  assert.deepEqual([...telvar.MISSING_ON_EMPTY].sort(), table.filter((q) => q.empty_means_missing).map((q) => q.function).sort());
  for (const [cname, args] of Object.entries(declared)) {
    const ours = telvar.ARGUMENTS[cname];
    assert.deepEqual(Object.keys(ours).sort(), Object.keys(args).sort(), cname);
    for (const [name, a] of Object.entries(args)) {
      const rule = ours[name];
      const where = `${cname} ${name}`;
      assert.equal(rule.kind, a.kind, where);
      if (a.kind === 'whole') {
        // At least what a request to the server may ask, at most the C argument.
        assert.ok(a.min <= rule.min && rule.min <= a.served_min, where);
        assert.ok(a.served_max <= rule.max && rule.max <= a.max, where);
        assert.equal(rule.default, a.required ? undefined : a.default, where);
      } else {
        assert.deepEqual({ ...rule.words }, a.words, where);
        assert.equal(rule.default === undefined ? undefined : rule.words[rule.default], a.required ? undefined : a.default, where);
      }
    }
  }
});

test('metrics in either set of names, and bad words refused', () => {
  for (const names of ['node', 2, 'telvar', 0]) assert.match(telvar.metrics('prometheus', names), /# TYPE /);
  assert.match(telvar.metrics('openmetrics', 'node'), /# EOF\n$/);
  assert.throws(() => telvar.metrics('prometheus', 'nodes'), { name: 'RangeError', message: 'names must be one of telvar, node, not "nodes"' });
  assert.throws(() => telvar.metrics('prometheus', 1), { name: 'RangeError', message: 'names must be one of telvar, node (0, 2), not 1' });
  assert.throws(() => telvar.metrics('prometheus', null), { name: 'TypeError', message: 'names must be one of telvar, node or its number, not null' });
});

test('the per-cgroup families follow the bound set on them', () => {
  const perCgroup = (text) => text.split('\n').filter((l) => l.startsWith('telvar_cgroups_') && l.includes('cgroup="')).length;
  try {
    // This machine's own cgroups show at the default bound.
    assert.ok(perCgroup(telvar.metrics()) > 0);
    telvar.setMetricsCgroups(0);
    assert.equal(perCgroup(telvar.metrics()), 0);
    telvar.setMetricsCgroups(1);
    const one = new Set(telvar.metrics().split('\n').filter((l) => l.startsWith('telvar_cgroups_') && l.includes('cgroup="'))
      .map((l) => /cgroup="([^"]*)"/.exec(l)[1]));
    assert.ok(one.size <= 1, [...one].join(' '));
  } finally {
    telvar.setMetricsCgroups(50);
  }
  assert.throws(() => telvar.setMetricsCgroups(-1), { name: 'RangeError', message: 'limit must be an integer from 0 to 2147483647, not -1' });
  assert.throws(() => telvar.setMetricsCgroups('5'), { name: 'TypeError', message: /^limit must be an integer/ });
});

test('the kind of the last error', () => {
  assert.throws(() => telvar.process(2 ** 31 - 2));
  assert.equal(telvar.lastErrorCode(), 2);
});

test('a process that is gone throws the library message', () => {
  assert.throws(() => telvar.process(2 ** 31 - 2), { message: `No such process: ${2 ** 31 - 2}` });
});

test('sockets, threads and open files of this process', () => {
  const net = require('node:net');
  const server = net.createServer().listen(0, '127.0.0.1');
  return new Promise((resolve) => server.on('listening', resolve)).then(() => {
    try {
      const { port } = server.address();
      const mine = telvar.connections().filter((s) => s.processes.some((p) => p.pid === process.pid));
      const listener = mine.find((s) => s.local_port === port);
      assert.equal(listener.state, 'LISTEN');
      assert.equal(listener.protocol, 'tcp');
      const tids = fs.readdirSync(`/proc/${process.pid}/task`).map(Number).sort((a, b) => a - b);
      assert.deepEqual(telvar.threads(process.pid).threads.map((t) => t.tid), tids);
      const files = telvar.openFiles(process.pid);
      const held = files.files.find((f) => f.connection && f.connection.local_port === port);
      assert.equal(held.type, 'socket');
      assert.deepEqual(files.denied, []);
      assert.throws(() => telvar.threads(2 ** 31 - 2), { message: `No such process: ${2 ** 31 - 2}` });
      assert.throws(() => telvar.openFiles(0), RangeError);
    } finally {
      server.close();
    }
  });
});

test('signalProcess checks the start time, and signals the right process', async () => {
  const child = spawn('sleep', ['30'], { stdio: 'ignore' });
  const ended = new Promise((resolve) => child.on('exit', (code, sig) => resolve(sig)));
  try {
    const ticks = telvar.process(child.pid).start_ticks;
    telvar.signalProcess(child.pid, ticks, 0);
    assert.throws(() => telvar.signalProcess(child.pid, BigInt(ticks) + 1n, 15), {
      message: `Process ${child.pid} is not the one that started at ${BigInt(ticks) + 1n}`,
    });
    assert.equal(process.kill(child.pid, 0), true); // still alive
    telvar.signalProcess(child.pid, ticks, 15);
    assert.equal(await ended, 'SIGTERM');
  } finally {
    child.kill('SIGKILL');
  }
});

test('a missing library gives one clear error that says where it looked and how to point it', () => {
  const r = spawnSync(process.execPath, ['-e', "try { require('.').cpu() } catch (e) { console.log(e.name + ': ' + e.message) }"], {
    cwd: root,
    encoding: 'utf8',
    env: { ...process.env, TELVAR_LIBRARY: '/nonexistent/libtelvar.so' },
  });
  assert.match(r.stdout, /^LibraryNotFoundError: telvar: cannot load the telvar library; looked at \/nonexistent\/libtelvar\.so /);
  assert.match(r.stdout, /Set TELVAR_LIBRARY to the path of libtelvar\.so/);
});

test('the packed package installs into an empty project and works with no setting', { timeout: 180000 }, () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'telvar-node-'));
  try {
    const packed = execFileSync('npm', ['pack', '--silent', '--pack-destination', work], {
      cwd: root,
      encoding: 'utf8',
      env: process.env,
    }).trim().split('\n').pop();
    const project = path.join(work, 'app');
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, 'package.json'), '{"name":"app","version":"1.0.0","private":true}\n');
    execFileSync('npm', ['install', '--no-audit', '--no-fund', '--prefer-offline', path.join(work, packed)], {
      cwd: project,
      stdio: 'ignore',
    });
    const env = { ...process.env };
    delete env.TELVAR_LIBRARY;
    const out = execFileSync(process.execPath, ['-e', "const t = require('telvar'); console.log(JSON.stringify([t.system().hostname, t.processes({ limit: 1 }).length]))"], {
      cwd: project,
      encoding: 'utf8',
      env,
    });
    assert.deepEqual(JSON.parse(out), [os.hostname(), 1]);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('the JSON Lines example writes one snapshot a line', () => {
  const script = path.resolve(root, '..', 'examples', 'snapshot-jsonl.js');
  // From the checkout as it stands: the example finds the module beside it.
  const env = { ...process.env };
  delete env.TELVAR_NODE_MODULE;
  const out = execFileSync(process.execPath, [script, '--count', '3', '--every', '100'], {
    encoding: 'utf8',
    env,
    cwd: os.tmpdir(),
  });
  const lines = out.trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.equal(lines.length, 3);
  for (const doc of lines) {
    assert.ok(!Number.isNaN(Date.parse(doc.time)));
    assert.ok(doc.memory.total > 0);
  }
});
