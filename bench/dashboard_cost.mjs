#!/usr/bin/env node
// What an open dashboard costs, on both ends: telvar serve, netdata and
// glances' web server, each with its own page open in headless chromium
// (1366×900), interleaved (A B C A B C) at the machine's own process count and
// with idle processes added. For each: the server's process tree CPU
// (utime+stime with reaped children) and memory (RSS, PSS), the page's
// renderer and the whole browser's CPU, and the page's requests per second
// and bytes on the wire (as chromium counts them, headers included). Then the
// telvar page alone for a while, its JS heap after a collection at the start
// and at the end.
//
//   node bench/dashboard_cost.mjs [--build build] [--modules DIR] [--seconds 20]
//        [--warmup 10] [--rounds 1] [--idle 2000] [--heap-minutes 10] [--write]
//
// --write puts the tables into bench/results.md and the README's cost table,
// and every reading into bench/dashboard-results.json; --report FILE makes the
// tables again from such a file.
// Run bench/setup.sh first (netdata, glances); run as root, as bench/compare.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.dirname(here);

function option(name, fallback) {
    const at = process.argv.indexOf(name);
    return at > 0 ? process.argv[at + 1] : fallback;
}

const build = path.resolve(option('--build', path.join(root, 'build')));
const modules = path.resolve(option('--modules', path.join(build, 'web-modules')));
const SECONDS = Number(option('--seconds', 20));
const WARMUP = Number(option('--warmup', 10));
const ROUNDS = Number(option('--rounds', 1));
const IDLE = Number(option('--idle', 2000));
const HEAP_MINUTES = Number(option('--heap-minutes', 10));
const WRITE = process.argv.includes('--write');

const require = createRequire(path.join(modules, 'package.json'));
const { chromium } = require('playwright-core');
const HZ = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const PAGE_SIZE = 4096;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// --- the machine's processes

function stat(pid) {
    try {
        const text = readFileSync(`/proc/${pid}/stat`, 'latin1');
        const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
        return { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]) };
    } catch {
        return null;
    }
}

function allParents() {
    const parents = new Map();
    for (const name of readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        const s = stat(name);
        if (s) parents.set(Number(name), s.ppid);
    }
    return parents;
}

function tree(rootPid, parents = allParents()) {
    const out = new Set([rootPid]);
    let grew = true;
    while (grew) {
        grew = false;
        for (const [pid, ppid] of parents) {
            if (out.has(ppid) && !out.has(pid)) {
                out.add(pid);
                grew = true;
            }
        }
    }
    return [...out];
}

function ticksOf(pids) {
    const out = new Map();
    for (const pid of pids) {
        const s = stat(pid);
        if (s) out.set(pid, s.ticks);
    }
    return out;
}

// CPU seconds between two readings: processes new since the first count from 0.
function cpuSeconds(before, after) {
    let ticks = 0;
    for (const [pid, t] of after) ticks += t - (before.get(pid) ?? 0);
    return ticks / HZ;
}

function memoryKiB(pids) {
    let rss = 0;
    let pss = 0;
    for (const pid of pids) {
        try {
            const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1');
            rss += Number(/^Rss:\s+(\d+)/m.exec(text)?.[1] ?? 0);
            pss += Number(/^Pss:\s+(\d+)/m.exec(text)?.[1] ?? 0);
        } catch {
            // gone
        }
    }
    return { rss, pss };
}

const cmdline = (pid) => {
    try {
        return readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0');
    } catch {
        return [];
    }
};

function processCount() {
    return readdirSync('/proc').filter((n) => /^\d+$/.test(n)).length;
}

// --- idle processes, from bench/idle.c

const work = mkdtempSync(path.join(tmpdir(), 'telvar-dashboard-cost-'));
const idle = [];

function startIdle(count) {
    const program = path.join(work, 'idle');
    execFileSync('cc', ['-O2', '-o', program, path.join(here, 'idle.c')]);
    const env = { TELVAR_BENCH_IDLE_PARENT: String(process.pid), TELVAR_BENCH_IDLE_TTL: '7200' };
    for (let i = 0; i < count; i += 1) {
        const args = i % 10 === 1 ? ['--option', 'v'.repeat(2048)] : ['--serial', String(i), '--config=/etc/bench/idle.conf'];
        const child = spawn(program, args, { argv0: i % 3 ? 'bench-idle' : '/usr/lib/bench/idle-worker', env, stdio: 'ignore' });
        idle.push(child);
    }
}

function stopIdle() {
    for (const child of idle) child.kill('SIGKILL');
    idle.length = 0;
}

// --- the servers, each on loopback

function freePort() {
    return new Promise((resolve) => {
        const s = net.createServer();
        s.listen(0, '127.0.0.1', () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

const SERVERS = [
    { key: 'telvar', label: 'telvar serve', argv: (p) => [path.join(build, 'cli', 'telvar'), 'serve', '--listen', `127.0.0.1:${p}`], ready: '/healthz' },
    { key: 'netdata', label: 'netdata', argv: (p) => ['netdata', '-D', '-i', '127.0.0.1', '-p', String(p)], ready: '/api/v1/info' },
    { key: 'glances', label: 'glances -w', argv: (p) => ['/usr/bin/python3', '-m', 'glances', '-w', '-B', '127.0.0.1', '-p', String(p), '-t', '1'],
        env: () => ({ PYTHONPATH: glancesWeb() }), ready: '/api/3/cpu' },
];

// Debian's glances carries its web page's sources but not the page built:
// a private copy of the package, with the page built from its own lock file
// by npm (once; kept for the next runs).
function glancesWeb() {
    const dir = path.resolve(option('--glances-dir', path.join(tmpdir(), 'telvar-bench-glances')));
    const statics = path.join(dir, 'glances', 'outputs', 'static');
    if (existsSync(path.join(statics, 'public', 'glances.js'))) return dir;
    console.log(`building glances' web page in ${dir}`);
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    execFileSync('cp', ['-r', '/usr/lib/python3/dist-packages/glances', dir]);
    // The logo is a link to a file Debian leaves out: a blank one stands in.
    const logo = path.join(statics, 'images', 'glances.png');
    if (!existsSync(logo)) {
        rmSync(logo, { force: true });
        writeFileSync(logo, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64'));
    }
    execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--loglevel=error'], { cwd: statics, stdio: 'inherit' });
    execFileSync('npx', ['webpack', '--mode=production'], { cwd: statics, stdio: ['ignore', 'ignore', 'inherit'] });
    return dir;
}

const children = new Set();

async function startServer(kind) {
    const port = await freePort();
    const [program, ...args] = kind.argv(port);
    const log = path.join(work, `${kind.key}.log`);
    const env = { ...process.env, ...(kind.env ? kind.env() : {}) };
    const child = spawn('sh', ['-c', 'exec "$@" >"$0" 2>&1 </dev/null', log, program, ...args], { stdio: 'ignore', env });
    children.add(child);
    const deadline = Date.now() + 60000;
    for (;;) {
        try {
            const r = await fetch(`http://127.0.0.1:${port}${kind.ready}`, { signal: AbortSignal.timeout(5000) });
            if (r.ok) break;
        } catch {
            // not yet
        }
        if (child.exitCode !== null || Date.now() > deadline) {
            child.kill('SIGKILL');
            throw new Error(`${kind.label} did not start: ${readFileSync(log, 'utf8').slice(-2000)}`);
        }
        await sleep(250);
    }
    return {
        child,
        url: `http://127.0.0.1:${port}/`,
        async stop() {
            if (child.exitCode === null) {
                const done = new Promise((resolve) => child.once('exit', resolve));
                child.kill('SIGTERM');
                const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
                await done;
                clearTimeout(timer);
            }
            children.delete(child);
        },
    };
}

// --- the browser

function chromiumPath() {
    return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

async function openBrowser() {
    const profile = mkdtempSync(path.join(work, 'profile-'));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: chromiumPath(),
        headless: true,
        args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
            '--disable-component-update', '--disable-sync', '--no-proxy-server'],
        viewport: { width: 1366, height: 900 },
    });
    return { context, profile };
}

// Chromium's processes (our own descendants) and among them the renderers.
function browserProcesses() {
    const parents = allParents();
    const ours = tree(process.pid, parents).filter((pid) => pid !== process.pid && !idle.some((c) => c.pid === pid));
    const chrome = ours.filter((pid) => /chrom/.test(cmdline(pid)[0] ?? ''));
    const renderers = chrome.filter((pid) => cmdline(pid).join(' ').includes('--type=renderer'));
    return { chrome, renderers };
}

// Requests and bytes on the wire while `on` is set, from the DevTools protocol.
async function wireCounter(context, page) {
    const cdp = await context.newCDPSession(page);
    const counted = { on: false, requests: 0, bytes: 0 };
    const got = new Map();
    cdp.on('Network.requestWillBeSent', () => { if (counted.on) counted.requests += 1; });
    cdp.on('Network.dataReceived', (e) => {
        got.set(e.requestId, (got.get(e.requestId) ?? 0) + e.encodedDataLength);
        if (counted.on) counted.bytes += e.encodedDataLength;
    });
    cdp.on('Network.loadingFinished', (e) => {
        // The total includes the headers and what no dataReceived counted.
        if (counted.on) counted.bytes += Math.max(0, e.encodedDataLength - (got.get(e.requestId) ?? 0));
        got.delete(e.requestId);
    });
    await cdp.send('Network.enable');
    return { counted, cdp };
}

// The page's renderer is the busiest one: the others (the browser's own
// pages) sit idle.
function pageRenderer(before, after) {
    let most = 0;
    for (const [pid, t] of after) most = Math.max(most, (t - (before.get(pid) ?? 0)) / HZ);
    return most;
}

async function measure(kind) {
    const server = await startServer(kind);
    const browser = await openBrowser();
    try {
        const page = await browser.context.newPage();
        const { counted } = await wireCounter(browser.context, page);
        await page.goto(server.url, { waitUntil: 'load', timeout: 60000 });
        await sleep(WARMUP * 1000);
        const serverPids = tree(server.child.pid);
        const procs = browserProcesses();
        const before = { server: ticksOf(serverPids), chrome: ticksOf(procs.chrome), renderers: ticksOf(procs.renderers) };
        counted.on = true;
        const t0 = performance.now();
        await sleep(SECONDS * 1000);
        counted.on = false;
        const wall = (performance.now() - t0) / 1000;
        const serverNow = tree(server.child.pid);
        const procsNow = browserProcesses();
        const memory = memoryKiB(serverNow);
        return {
            server_cpu: (100 * cpuSeconds(before.server, ticksOf(serverNow))) / wall,
            rss_mib: memory.rss / 1024,
            pss_mib: memory.pss / 1024,
            renderer_cpu: (100 * pageRenderer(before.renderers, ticksOf(procsNow.renderers))) / wall,
            browser_cpu: (100 * cpuSeconds(before.chrome, ticksOf(procsNow.chrome))) / wall,
            requests_sec: counted.requests / wall,
            kb_sec: counted.bytes / 1000 / wall,
            processes: processCount(),
        };
    } finally {
        await browser.context.close();
        rmSync(browser.profile, { recursive: true, force: true });
        await server.stop();
    }
}

// The telvar page alone: its heap after a collection, a minute in and at the end.
async function heapRun(minutes) {
    const kind = SERVERS[0];
    const server = await startServer(kind);
    const browser = await openBrowser();
    try {
        const page = await browser.context.newPage();
        const cdp = await browser.context.newCDPSession(page);
        await page.goto(server.url, { waitUntil: 'load' });
        const heap = async () => {
            await cdp.send('HeapProfiler.collectGarbage');
            return (await cdp.send('Runtime.getHeapUsage')).usedSize / 1048576;
        };
        await sleep(60000);
        const samples = [await heap()];
        const step = Math.max(1, minutes - 1) * 60000 / 4;
        for (let i = 0; i < 4; i += 1) {
            await sleep(step);
            samples.push(await heap());
            console.log(`  heap after ${(1 + ((i + 1) * step) / 60000).toFixed(1)} min: ${samples.at(-1).toFixed(2)} MiB`);
        }
        const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
        return { minutes, samples, nodes };
    } finally {
        await browser.context.close();
        rmSync(browser.profile, { recursive: true, force: true });
        await server.stop();
    }
}

// --- the run

const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function cleanup() {
    for (const child of children) child.kill('SIGKILL');
    stopIdle();
    rmSync(work, { recursive: true, force: true });
}
process.on('SIGINT', () => { cleanup(); process.exit(130); });
process.on('SIGTERM', () => { cleanup(); process.exit(143); });

const started = new Date();
// The build measured: the commit as the run starts.
const commit = (() => {
    try {
        return execFileSync('git', ['-C', root, 'rev-parse', '--short', 'HEAD'], { encoding: 'utf8' }).trim();
    } catch {
        return '?';
    }
})();
let settings = [{ name: 'machine', added: 0 }, { name: 'idle', added: IDLE }];
let results = {};
let run = { started, commit, seconds: SECONDS, warmup: WARMUP, rounds: ROUNDS };
// --report FILE: the tables again from a run's readings, measuring nothing.
const REPORT = option('--report');
if (REPORT) {
    const kept = JSON.parse(readFileSync(REPORT, 'utf8'));
    ({ settings, results } = kept);
    run = { ...run, ...kept.run, started: new Date(kept.run?.started ?? kept.started) };
}
if (!REPORT) try {
    for (const setting of settings) {
        if (setting.added) startIdle(setting.added);
        await sleep(2000);
        setting.processes = processCount();
        console.log(`${setting.processes} processes (${setting.added} added)`);
        for (let round = 0; round < ROUNDS; round += 1) {
            for (const kind of SERVERS) {
                const r = await measure(kind);
                ((results[setting.name] ??= {})[kind.key] ??= []).push(r);
                console.log(`  ${kind.label.padEnd(13)} server ${r.server_cpu.toFixed(2)} % ${r.rss_mib.toFixed(1)} MiB RSS ` +
                    `${r.pss_mib.toFixed(1)} MiB PSS · renderer ${r.renderer_cpu.toFixed(1)} % browser ${r.browser_cpu.toFixed(1)} % · ` +
                    `${r.requests_sec.toFixed(2)} req/s ${r.kb_sec.toFixed(1)} KB/s`);
            }
        }
        stopIdle();
    }
    results.heap = HEAP_MINUTES > 0 ? await heapRun(HEAP_MINUTES) : null;
} finally {
    cleanup();
}

if (REPORT) cleanup();

// --- the report

const M = (setting, key, field) => median(results[setting][key].map((r) => r[field]));
const rows = [
    ['server CPU, % of one core', 'server_cpu', 2],
    ['server RSS, MiB', 'rss_mib', 1],
    ['server PSS, MiB', 'pss_mib', 1],
    ['page renderer CPU, %', 'renderer_cpu', 1],
    ['whole browser CPU, %', 'browser_cpu', 1],
    ['requests per second', 'requests_sec', 2],
    ['KB per second on the wire', 'kb_sec', 1],
];
const cpu = readFileSync('/proc/cpuinfo', 'utf8');
const model = /^model name\s*:\s*(.*)$/m.exec(cpu)?.[1] ?? '?';
const cores = (cpu.match(/^processor\s*:/gm) || []).length;

let md = `## An open dashboard, both ends\n\n`;
md += `Measured by \`bench/dashboard_cost.mjs\` on ${run.started.toISOString().slice(0, 16).replace('T', ' ')} UTC: ${model}, ${cores} logical CPUs, telvar ${run.commit}. ` +
    `Each server started afresh with its own page open in headless chromium at 1366×900, ${run.warmup} s of warm-up, then a ${run.seconds} s window; ` +
    `servers interleaved (telvar, netdata, glances), ${run.rounds} round(s), medians. Bytes are what chromium counts on the wire, headers included. ` +
    `The machine's own work varies: the processes it held at each measurement are in the first row.\n\n`;
md += `| | ${settings.map((s) => SERVERS.map((v) => `${v.label}${s.added ? `, +${s.added} idle` : ''}`).join(' | ')).join(' | ')} |\n`;
md += `|---|${settings.map(() => SERVERS.map(() => '---').join('|')).join('|')}|\n`;
md += `| processes on the machine | ${settings.map((s) => SERVERS.map((v) => results[s.name][v.key].map((r) => r.processes).join(', ')).join(' | ')).join(' | ')} |\n`;
for (const [label, field, digits] of rows) {
    md += `| ${label} | ${settings.map((s) => SERVERS.map((v) => M(s.name, v.key, field).toFixed(digits)).join(' | ')).join(' | ')} |\n`;
}
const goals = [];
for (const s of settings) {
    const t = (f) => M(s.name, 'telvar', f);
    const n = (f) => M(s.name, 'netdata', f);
    const g = (f) => M(s.name, 'glances', f);
    const mark = (ok) => (ok ? 'holds' : 'does not hold');
    const procs = Math.round(median(SERVERS.flatMap((v) => results[s.name][v.key].map((r) => r.processes))));
    goals.push(`- ${s.added ? `${s.added} idle processes added` : 'the machine as it is'} (about ${procs} processes): server CPU ${t('server_cpu').toFixed(2)} % against ≤ ${(n('server_cpu') / 5).toFixed(2)} (netdata/5) and ≤ ${(g('server_cpu') / 10).toFixed(2)} (glances/10): ${mark(t('server_cpu') <= n('server_cpu') / 5 && t('server_cpu') <= g('server_cpu') / 10)}; ` +
        `RSS ${t('rss_mib').toFixed(1)} MiB against < ${(Math.min(n('rss_mib'), g('rss_mib')) / 4).toFixed(1)}: ${mark(t('rss_mib') < Math.min(n('rss_mib'), g('rss_mib')) / 4)}; ` +
        `renderer ${t('renderer_cpu').toFixed(1)} % against ≤ 10 and < glances' ${g('renderer_cpu').toFixed(1)}: ${mark(t('renderer_cpu') <= 10 && t('renderer_cpu') < g('renderer_cpu'))}; ` +
        `wire ${t('kb_sec').toFixed(1)} KB/s against ≤ netdata's ${n('kb_sec').toFixed(1)}: ${mark(t('kb_sec') <= n('kb_sec'))}.`);
}
if (results.heap) {
    const h = results.heap;
    const growth = h.samples.at(-1) - h.samples[0];
    goals.push(`- The telvar page's JS heap after a collection, over ${h.minutes} min: ${h.samples.map((v) => v.toFixed(2)).join(', ')} MiB ` +
        `(${growth >= 0 ? '+' : ''}${growth.toFixed(2)} MiB first to last; ${h.nodes} elements at the end).`);
}
md += `\nGoals:\n${goals.join('\n')}\n`;
console.log(`\n${md}`);

const BEGIN = '<!-- dashboard cost: begin -->';
const END = '<!-- dashboard cost: end -->';
function put(file, text) {
    let body = readFileSync(file, 'utf8');
    const block = `${BEGIN}\n${text.trim()}\n${END}`;
    const a = body.indexOf(BEGIN);
    const b = body.indexOf(END);
    body = a >= 0 && b > a ? body.slice(0, a) + block + body.slice(b + END.length) : `${body.trimEnd()}\n\n${block}\n`;
    writeFileSync(file, body);
}
if (WRITE) {
    if (!REPORT) writeFileSync(path.join(here, 'dashboard-results.json'), `${JSON.stringify({ run, settings, results }, null, 1)}\n`);
    put(path.join(here, 'results.md'), md);
    put(path.join(root, 'README.md'), md.replace(/^## /, '### '));
}
