// The dashboard's panels against the server's own answers, the layout at a
// laptop's and a phone's size, names shown inert, keyboard use and contrast.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmdirSync, rmSync, writeFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { openBrowser, startServer, watch, waitForEvents } from './harness.mjs';

const BOUND = { timeout: 90000 };

// A child of the test's own with a name of its choosing (the kernel's comm:
// 15 bytes at most), optionally busy.
function startChild(name, busy = false) {
    const token = `telvar-test-${randomUUID()}`;
    const body = [
        'import ctypes, sys, time',
        `ctypes.CDLL(None).prctl(15, ${JSON.stringify(name)}.encode(), 0, 0, 0)`,
        busy ? 'while True: pass' : 'time.sleep(600)',
    ].join('\n');
    const child = spawn('python3', ['-c', body, token], { stdio: 'ignore' });
    const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
    return { child, token, ended };
}

// A cgroup of the test's own where the library's cgroup list looks: in the
// v1 memory and cpuacct hierarchies when the machine has them, else in the
// unified one; null without a hierarchy mounted from its root.
function makeCgroup(name) {
    const mounts = readFileSync('/proc/self/mountinfo', 'utf8').trim().split('\n').map((line) => {
        const f = line.split(' ');
        const dash = f.indexOf('-');
        return { root: f[3], dir: f[4], type: f[dash + 1], options: (f[dash + 3] || '').split(',') };
    }).filter((m) => m.root === '/');
    let dirs = mounts.filter((m) => m.type === 'cgroup' && m.options.some((o) => o === 'memory' || o === 'cpuacct'))
        .map((m) => m.dir);
    if (dirs.length === 0) dirs = mounts.filter((m) => m.type === 'cgroup2').map((m) => m.dir).slice(0, 1);
    if (dirs.length === 0) return null;
    const made = dirs.map((d) => `${d}/${name}`);
    made.forEach((d) => mkdirSync(d));
    return {
        path: `/${name}`,
        add: (pid) => made.forEach((d) => writeFileSync(`${d}/cgroup.procs`, String(pid))),
        // The memory limit in whichever form the hierarchy takes it.
        limit: (bytes) => made.forEach((d) => {
            for (const file of ['memory.max', 'memory.limit_in_bytes']) {
                try {
                    writeFileSync(`${d}/${file}`, String(bytes));
                } catch {
                    // Not this hierarchy's file.
                }
            }
        }),
        // Once its processes have ended.
        async remove() {
            for (const d of made) {
                for (let i = 0; i < 50; i += 1) {
                    try {
                        rmdirSync(d);
                        break;
                    } catch {
                        await new Promise((r) => setTimeout(r, 100));
                    }
                }
            }
        },
    };
}

// A child with three threads (one named by it, right-to-left mark and all),
// a file open for writing and a TCP socket listening on loopback; its first
// line out is the port.
const THREAD_NAME = '\u202Etv-worker';
async function startHolder(file) {
    const token = `telvar-test-${randomUUID()}`;
    const body = [
        'import ctypes, socket, sys, threading, time',
        'libc = ctypes.CDLL(None)',
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()",
        "f = open(sys.argv[1], 'w')",
        'def named():',
        `    libc.prctl(15, ${JSON.stringify(THREAD_NAME)}.encode(), 0, 0, 0)`,
        '    time.sleep(600)',
        'threading.Thread(target=named, daemon=True).start()',
        'threading.Thread(target=time.sleep, args=(600,), daemon=True).start()',
        'time.sleep(0.3)',
        'print(s.getsockname()[1], flush=True)',
        'time.sleep(600)',
    ].join('\n');
    const child = spawn('python3', ['-c', body, file, token], { stdio: ['ignore', 'pipe', 'ignore'] });
    const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
    const [line] = await readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]().next()
        .then((r) => [r.value]);
    return { child, token, ended, port: Number(line) };
}

const cellTexts = (rows) => rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));

// A mount point longer than any card is wide, as real machines have.
const LONG_MOUNT = `/tmp/telvar-test-${'a-rather-long-mount-point-name-'.repeat(4)}${process.pid}`;
let mounted = false;

let server;
let browser;
const children = [];

async function get(path) {
    const response = await fetch(`${server.origin}${path}`);
    assert.equal(response.status, 200, path);
    return response.json();
}

async function openPage(viewport = { width: 1366, height: 900 }, scheme = 'light') {
    const page = await browser.context.newPage();
    await page.setViewportSize(viewport);
    await page.emulateMedia({ colorScheme: scheme });
    const problems = watch(browser.context, page, server.origin);
    await page.goto(server.url);
    await waitForEvents(page, 3);
    await page.locator('#processes tbody tr').first().waitFor();
    // A round past the first, so the slower panels have their figures.
    await page.locator('#filesystems tbody tr').first().waitFor();
    return { page, problems };
}

before(async () => {
    if (process.getuid() === 0) {
        mkdirSync(LONG_MOUNT, { recursive: true });
        execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'telvar-test', LONG_MOUNT]);
        mounted = true;
    }
    server = await startServer();
    browser = await openBrowser();
}, BOUND);

after(async () => {
    for (const c of children) c.child.kill('SIGKILL');
    await browser?.close();
    await server?.stop();
    if (mounted) execFileSync('umount', [LONG_MOUNT]);
    rmSync(LONG_MOUNT, { recursive: true, force: true });
}, BOUND);

test('each panel shows what the server answers, and no sensor or GPU is no 0 °C', BOUND, async () => {
    const { page, problems } = await openPage();
    const [interfaces, filesystems, blocks, load, sensors, gpu, cpu] = await Promise.all(
        ['interfaces', 'filesystems', 'block_devices', 'load', 'sensors', 'gpu', 'cpu'].map((r) => get(`/api/${r}`)));
    await page.waitForTimeout(1200);

    // Every interface, with every IPv4 and IPv6 address it has.
    for (const n of interfaces) {
        const text = await page.locator(`#interfaces tr[data-name="${n.name}"] td`).nth(2).textContent();
        for (const a of [...n.ipv4, ...n.ipv6]) assert.ok(text.includes(`${a.address}/${a.prefix}`), `${n.name}: ${text}`);
    }
    // Other programs mount and detach devices while the test runs: the page
    // and the server are compared until a round of the page and an answer
    // taken beside it agree (a page that never agrees fails).
    const agree = async (table, key, route, expected, first) => {
        let want = expected(first);
        let shown;
        for (let i = 0; i < 5; ++i) {
            shown = await page.locator(`#${table} tbody tr`).evaluateAll((rows, k) => rows.map((r) => r.dataset[k]), key);
            if (JSON.stringify(shown) === JSON.stringify(want)) return;
            await page.waitForTimeout(1200);
            want = expected(await get(`/api/${route}`));
        }
        assert.deepEqual(shown, want);
    };
    await agree('filesystems', 'mount', 'filesystems', (all) => all.map((f) => f.mount), filesystems);
    await agree('block-devices', 'device', 'block_devices',
        (all) => all.filter((b) => b.size_bytes > 0).map((b) => b.name), blocks);

    // The load and tasks as the page's own request of a round got them.
    const own = await (await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/load')).json();
    await page.waitForFunction((t) => document.getElementById('facts-tasks').textContent === t,
        `${own.tasks_running} running of ${own.tasks_total}`, { timeout: 2000 });
    assert.equal(await page.locator('#facts-load').textContent(),
        `${own.load_1.toFixed(2)} · ${own.load_5.toFixed(2)} · ${own.load_15.toFixed(2)}`);

    assert.equal(await page.locator('#pressure-card').isVisible(), Boolean(load.pressure));
    if (load.pressure) {
        assert.deepEqual(await page.locator('#pressure tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.resource)),
            ['cpu', 'memory', 'io'].filter((k) => load.pressure[k]));
        assert.equal(await page.locator('figure.chart[data-chart="pressure"] canvas').count(), 1);
    }
    const hasSensors = sensors.temperatures.length + sensors.fans.length > 0;
    assert.equal(await page.locator('#sensors-card').isVisible(), hasSensors);
    const hasGpu = gpu.name !== 'unknown' && gpu.name !== '';
    assert.equal(await page.locator('#gpu-card').isVisible(), hasGpu);
    assert.equal(await page.locator('figure.chart[data-chart="gpu"]').count(), hasGpu ? 1 : 0);
    if (cpu.temperature_c === 0) {
        assert.equal(await page.locator('figure.chart[data-chart="temperature"]').count(), 0);
        assert.doesNotMatch(await page.locator('#cpu-card').textContent(), /°C/);
    }
    if (!hasSensors && !hasGpu) assert.doesNotMatch(await page.locator('body').textContent(), /0\.0 °C/);
    for (const id of ['cpu', 'cpu-split', 'load', 'memory', 'network', 'disk']) {
        assert.equal(await page.locator(`figure.chart[data-chart="${id}"] canvas`).count(), 1, id);
    }
    // The busiest cgroups, each one the server knows (before or after the
    // page's round: other tests make and remove cgroups meanwhile).
    const paths = new Set((await get('/api/cgroups?limit=0')).map((g) => g.path));
    const shown = await page.locator('#cgroups tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.path));
    for (const g of await get('/api/cgroups?limit=0')) paths.add(g.path);
    assert.ok(shown.length > 0 && shown.length <= 8);
    for (const p of shown) assert.ok(paths.has(p), p);
    assert.deepEqual(problems, []);
    await page.close();
});

// Tables within their cards, the document no wider than the window.
async function overflow(page) {
    return page.evaluate(() => {
        const wide = [];
        for (const table of document.querySelectorAll('main table')) {
            if (!table.offsetParent) continue;
            const card = table.closest('.card').getBoundingClientRect();
            const box = table.getBoundingClientRect();
            if (box.right > card.right + 0.5 || table.scrollWidth > table.parentElement.clientWidth + 0.5) {
                wide.push(`${table.id}: ${table.scrollWidth} in ${table.parentElement.clientWidth}`);
            }
        }
        if (document.documentElement.scrollWidth > innerWidth) wide.push(`page ${document.documentElement.scrollWidth}`);
        return wide;
    });
}

test('at 1366×900 every table fits its card; a long mount point is cut, whole on hover', BOUND, async () => {
    const { page } = await openPage();
    assert.deepEqual(await overflow(page), []);
    if (mounted) {
        const cell = page.locator(`#filesystems tr[data-mount="${LONG_MOUNT}"] td`).first();
        assert.equal(await cell.getAttribute('title'), LONG_MOUNT);
        const cut = await cell.evaluate((td) => td.scrollWidth > td.clientWidth);
        assert.ok(cut, 'the long mount point is ellipsized');
    }
    await page.close();
});

test('on a 390 px phone the key columns are on screen without scrolling sideways', BOUND, async () => {
    const { page } = await openPage({ width: 390, height: 844 }, 'dark');
    assert.deepEqual(await overflow(page), []);
    const visible = (selector) => page.evaluate((sel) => [...document.querySelectorAll(sel)]
        .filter((c) => c.offsetParent).map((c) => {
            const r = c.getBoundingClientRect();
            return { text: c.textContent.trim(), inside: r.left >= 0 && r.right <= innerWidth };
        }), selector);
    const heads = async (table) => (await visible(`#${table} thead th`)).map((h) => h.text.replace(/[ ▾▴]+$/, ''));
    assert.deepEqual(await heads('processes'), ['PID', 'Name', 'CPU %', 'Memory']);
    assert.deepEqual(await heads('filesystems'), ['Mount', 'Size', 'Used']);
    for (const table of ['processes', 'filesystems', 'interfaces', 'block-devices']) {
        for (const c of await visible(`#${table} thead th`)) assert.ok(c.inside, `${table} ${c.text}`);
    }
    await page.close();
});

test('the table shows a busy child at about one CPU', BOUND, async () => {
    const busy = startChild('telvar-busy', true);
    children.push(busy);
    const { page } = await openPage();
    await page.locator('#filter').fill(busy.token);
    const row = page.locator(`#processes tbody tr[data-pid="${busy.child.pid}"]`);
    await row.waitFor();
    // A loaded machine (the suite runs in parallel) may give the child less
    // than a CPU: the table is held against the child's own CPU time over the
    // same seconds, as the kernel counts it.
    const hz = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
    const ticks = () => {
        const fields = readFileSync(`/proc/${busy.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
        return Number(fields[11]) + Number(fields[12]);
    };
    const seen = [];
    const start = { ticks: ticks(), at: performance.now() };
    for (let i = 0; i < 6; i += 1) {
        const events = Number(await page.evaluate(() => document.body.dataset.events));
        await waitForEvents(page, events + 1);
        await page.waitForTimeout(150);
        seen.push(Number(await row.locator('td[data-cpu]').getAttribute('data-cpu')));
    }
    const own = ((ticks() - start.ticks) / hz) / ((performance.now() - start.at) / 1000) * 100;
    seen.sort((a, b) => a - b);
    const median = seen[Math.floor(seen.length / 2)];
    // A window of milliseconds would read a tick as 0 % or hundreds.
    assert.ok(own > 20 && Math.abs(median - own) < 25, `${JSON.stringify(seen)} against ${own.toFixed(1)}`);
    busy.child.kill('SIGKILL');
    await page.close();
});

test('names are isolated in the table, the tree and the details title', BOUND, async () => {
    const name = '\u202Etest-rtl';
    const odd = startChild(name);
    children.push(odd);
    const { page } = await openPage();
    await page.locator('#filter').fill(odd.token);
    const row = page.locator(`#processes tbody tr[data-pid="${odd.child.pid}"]`);
    await row.waitFor();
    assert.equal(await row.locator('td.name bdi').textContent(), name);
    await page.locator('#view-tree').click();
    await page.locator(`#processes[data-view="tree"] tbody tr[data-pid="${odd.child.pid}"] td.name bdi`).waitFor();
    // The tree's count means what the list's does: matching of all.
    assert.match(await page.locator('#proc-count').textContent(), /^1 of \d+$/);
    await page.locator(`#processes tbody tr[data-pid="${odd.child.pid}"]`).click();
    await page.locator('#details-title bdi').waitFor();
    assert.deepEqual(await page.locator('#details-title').evaluate((h) => [...h.childNodes].map((n) => [n.nodeName, n.textContent])),
        [['BDI', name], ['#text', ` (${odd.child.pid})`]]);
    assert.equal(await page.locator('#details-body dd').first().getAttribute('dir'), 'auto');
    await page.close();
});

test('sorting, the filter and the details work from the keyboard', BOUND, async () => {
    const { page } = await openPage();
    await page.locator('th[data-key="pid"] button').focus();
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('th[data-key="pid"]').getAttribute('aria-sort'), 'ascending');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('th[data-key="pid"]').getAttribute('aria-sort'), 'descending');
    assert.equal(await page.locator('th[data-key="cpu_percent"]').getAttribute('aria-sort'), 'none');
    const pids = await page.locator('#processes tbody tr').evaluateAll((rows) => rows.map((r) => Number(r.dataset.pid)));
    assert.deepEqual(pids, [...pids].sort((a, b) => b - a));

    await page.locator('#filter').focus();
    await page.keyboard.type(String(process.pid));
    await page.locator(`#processes tbody tr[data-pid="${process.pid}"]`).waitFor();
    await page.locator(`#processes tbody tr[data-pid="${process.pid}"]`).focus();
    await page.keyboard.press('Enter');
    await page.locator('#details').waitFor();
    await page.locator('#details-start').waitFor();
    // Everything the process query gives, its cgroup, and a live chart.
    for (const term of ['Parent', 'uid real · eff · saved', 'Nice · priority', 'Resident', 'Open files', 'Command']) {
        await page.locator('#details-body dt', { hasText: term }).first().waitFor();
    }
    await page.locator('#details-cgroup dt', { hasText: 'Path' }).waitFor();
    assert.equal(await page.locator('#details-chart canvas').count(), 1);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#details').isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.pid), String(process.pid));
    await page.close();
});

// WCAG's contrast of every visible text against the background it sits on.
function contrastFailures(page) {
    return page.evaluate(() => {
        const parse = (c) => {
            const m = /rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:,? \/? ?([\d.]+))?\)/.exec(c) ||
                /color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?\)/.exec(c);
            if (!m) return null;
            const scale = c.startsWith('color(') ? 255 : 1;
            return [Number(m[1]) * scale, Number(m[2]) * scale, Number(m[3]) * scale, m[4] == null ? 1 : Number(m[4])];
        };
        const lum = ([r, g, b]) => {
            const f = (v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
            return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        const background = (node) => {
            const layers = [];
            for (let n = node; n; n = n.parentElement) {
                const c = parse(getComputedStyle(n).backgroundColor);
                if (c && c[3] > 0) {
                    layers.push(c);
                    if (c[3] >= 1) break;
                }
            }
            let out = [255, 255, 255];
            for (const c of layers.reverse()) out = out.map((v, i) => c[i] * c[3] + v * (1 - c[3]));
            return out;
        };
        const failures = [];
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        const seen = new Set();
        for (let t = walker.nextNode(); t; t = walker.nextNode()) {
            const node = t.parentElement;
            if (!t.textContent.trim() || seen.has(node) || !node.offsetParent && node.tagName !== 'BODY') continue;
            if (node.closest('[hidden], .uplot')) continue;
            seen.add(node);
            const style = getComputedStyle(node);
            const fg = parse(style.color);
            if (!fg) continue;
            const bg = background(node);
            const mixed = fg.slice(0, 3).map((v, i) => v * fg[3] + bg[i] * (1 - fg[3]));
            const [a, b] = [lum(mixed), lum(bg)].sort((x, y) => y - x);
            const ratio = (a + 0.05) / (b + 0.05);
            const large = parseFloat(style.fontSize) >= 24 || (parseFloat(style.fontSize) >= 18.6 && Number(style.fontWeight) >= 700);
            if (ratio < (large ? 3 : 4.5)) failures.push(`${node.tagName}.${node.className} "${t.textContent.trim().slice(0, 20)}" ${ratio.toFixed(2)}`);
        }
        return failures;
    });
}

test('text keeps its contrast in both schemes', BOUND, async () => {
    for (const scheme of ['light', 'dark']) {
        const { page } = await openPage({ width: 1366, height: 900 }, scheme);
        assert.deepEqual(await contrastFailures(page), [], scheme);
        await page.close();
    }
});

test('the table shows nice and CPU time as the process query gives them, sortable both ways', BOUND, async () => {
    const token = `telvar-test-${randomUUID()}`;
    const child = spawn('nice', ['-n', '7', 'python3', '-c', 'import time; time.sleep(600)', token], { stdio: 'ignore' });
    children.push({ child });
    const { page, problems } = await openPage();
    await page.locator('#filter').fill(token);
    const row = page.locator(`#processes tbody tr[data-pid="${child.pid}"]`);
    await row.waitFor();
    const info = await get(`/api/process?pid=${child.pid}`);
    assert.equal(info.nice, 7);
    assert.equal(await row.locator('td[data-nice]').textContent(), '7');
    const seconds = Number(await row.locator('td[data-seconds]').getAttribute('data-seconds'));
    assert.ok(Math.abs(seconds - (info.cpu_times.user + info.cpu_times.system)) < 0.015,
        `${seconds} against ${JSON.stringify(info.cpu_times)}`);
    const hundredths = Math.round(seconds * 100);
    const pad = (n) => String(n).padStart(2, '0');
    assert.equal(await row.locator('td[data-seconds]').textContent(),
        `${Math.floor(hundredths / 6000)}:${pad(Math.floor(hundredths / 100) % 60)}.${pad(hundredths % 100)}`);

    await page.locator('#filter').fill('');
    for (const [key, attribute] of [['cpu_seconds', 'data-seconds'], ['nice', 'data-nice']]) {
        const header = page.locator(`th[data-key="${key}"]`);
        for (const order of ['descending', 'ascending']) {
            await header.locator('button').click();
            assert.equal(await header.getAttribute('aria-sort'), order);
            const values = await page.locator(`#processes tbody td[${attribute}]`)
                .evaluateAll((cells, a) => cells.map((c) => Number(c.getAttribute(a))), attribute);
            assert.ok(values.length > 1);
            const sorted = [...values].sort((x, y) => (order === 'ascending' ? x - y : y - x));
            assert.deepEqual(values, sorted, `${key} ${order}`);
        }
    }
    assert.deepEqual(problems, []);
    child.kill('SIGKILL');
    await page.close();
});

test('choosing a cgroup keeps the table to its processes, with its memory against its limit and a way back', BOUND, async (t) => {
    if (process.getuid() !== 0) return t.skip('making cgroups needs root');
    const group = makeCgroup(`telvar-test-${process.pid}`);
    if (!group) return t.skip('no cgroup hierarchy mounted from its root');
    // Busy, so that the cgroup is among the busiest the panel shows.
    const busy = startChild('telvar-cgroup', true);
    children.push(busy);
    try {
        group.add(busy.child.pid);
        group.limit(268435456);
        const { page, problems } = await openPage();
        const row = page.locator(`#cgroups tbody tr[data-path="${group.path}"]`);
        await row.waitFor({ timeout: 15000 });
        const listed = (await get('/api/cgroups?limit=0')).find((g) => g.path === group.path);
        assert.equal(listed.memory_max, 268435456);
        assert.match(await row.locator('td').nth(2).textContent(), / \/ 256 MiB$/);

        await row.locator('button').click();
        const table = page.locator(`#processes[data-cgroup="${group.path}"]`);
        await table.waitFor();
        const pids = () => table.locator('tbody tr').evaluateAll((rows) => rows.map((r) => Number(r.dataset.pid)));
        assert.deepEqual(await pids(), [busy.child.pid]);
        assert.equal(await page.locator('#proc-count').textContent(), '1');
        assert.equal(await page.locator('#cgroup-chip').isVisible(), true);
        assert.equal(await page.locator('#cgroup-chip-path').textContent(), group.path);
        assert.equal(await row.locator('button').getAttribute('aria-pressed'), 'true');
        // The chosen row and the note above the table fit and keep their contrast.
        assert.deepEqual(await overflow(page), []);
        assert.deepEqual(await contrastFailures(page), []);

        // The tree keeps to it too: the child, under the parents that lead to it.
        await page.locator('#view-tree').click();
        await page.locator(`#processes[data-view="tree"][data-cgroup="${group.path}"]`).waitFor();
        assert.equal(await page.locator('#proc-count').textContent(), '1');
        assert.ok((await pids()).includes(busy.child.pid));
        await page.locator('#view-list').click();

        await page.locator('#cgroup-clear').click();
        await page.locator('#processes[data-view="list"][data-cgroup=""]').waitFor();
        assert.ok((await page.locator('#processes tbody tr').count()) > 1);
        assert.equal(await page.locator('#cgroup-chip').isHidden(), true);
        assert.equal(await row.locator('button').getAttribute('aria-pressed'), 'false');
        assert.deepEqual(problems, []);
        await page.close();
    } finally {
        busy.child.kill('SIGKILL');
        await busy.ended;
        await group.remove();
    }
});

test('the details list the threads, open files and connections as the server answers them; an ended process quietly', BOUND, async () => {
    const file = path.join(tmpdir(), `telvar-test-${randomUUID()}.log`);
    const holder = await startHolder(file);
    children.push(holder);
    const pid = holder.child.pid;
    const { page, problems } = await openPage();
    try {
        await page.locator('#filter').fill(holder.token);
        await page.locator(`#processes tbody tr[data-pid="${pid}"]`).click();
        const threadRows = page.locator('#details-threads tbody tr');
        await page.waitForFunction(() => document.querySelectorAll('#details-threads tbody tr').length === 3,
            null, { timeout: 10000 });

        const tids = readdirSync(`/proc/${pid}/task`).map(Number).sort((a, b) => a - b);
        const threads = (await get(`/api/threads?pid=${pid}`)).threads;
        assert.deepEqual(threads.map((t) => t.tid), tids);
        const shown = await threadRows.evaluateAll((trs) => trs.map((tr) => ({
            tid: Number(tr.dataset.tid), name: tr.cells[1].querySelector('bdi').textContent,
            state: tr.cells[2].textContent })));
        assert.deepEqual(shown.map((t) => t.tid).sort((a, b) => a - b), tids);
        for (const t of shown) {
            const given = threads.find((x) => x.tid === t.tid);
            assert.equal(t.name, given.name);
            assert.equal(t.state, given.status);
        }
        assert.ok(shown.some((t) => t.name === THREAD_NAME), JSON.stringify(shown));
        assert.equal(await page.locator('#details-threads-count').textContent(), '(3)');

        // Every descriptor in the server's order; the file by its path, isolated.
        const files = (await get(`/api/open_files?pid=${pid}`)).files;
        const fileRows = page.locator('#details-files tbody tr');
        await page.waitForFunction((n) => document.querySelectorAll('#details-files tbody tr').length === n,
            files.length, { timeout: 5000 });
        assert.deepEqual(await fileRows.evaluateAll((trs) => trs.map((tr) => Number(tr.dataset.fd))), files.map((f) => f.fd));
        const own = files.find((f) => f.path === file);
        assert.ok(own, JSON.stringify(files));
        assert.equal(await page.locator(`#details-files tr[data-fd="${own.fd}"] td:nth-child(3) bdi`).textContent(), file);
        const socketFd = files.find((f) => f.connection && f.connection.local_port === holder.port);
        assert.ok(socketFd, JSON.stringify(files));
        assert.deepEqual((await cellTexts(page.locator(`#details-files tr[data-fd="${socketFd.fd}"]`)))[0].slice(0, 2),
            [String(socketFd.fd), 'socket']);

        // Its sockets (its standard output is one too), the listening one
        // on the port it printed.
        const held = (await get('/api/connections')).filter((c) => c.processes.some((p) => p.pid === pid));
        const listening = held.filter((c) => c.protocol === 'tcp');
        assert.equal(listening.length, 1, JSON.stringify(held));
        await page.locator(`#details-connections tbody tr[data-inode="${listening[0].inode}"]`).waitFor();
        assert.deepEqual(await page.locator('#details-connections tbody tr')
            .evaluateAll((trs) => trs.map((tr) => Number(tr.dataset.inode))), held.map((c) => c.inode));
        assert.deepEqual(await cellTexts(page.locator(`#details-connections tbody tr[data-inode="${listening[0].inode}"]`)),
            [['tcp', 'LISTEN', `127.0.0.1:${holder.port}`, '–']]);

        // Ended between two rounds (held at the next round's list): each
        // list says so, and nothing is logged.
        await page.route((url) => url.pathname === '/api/processes', async (route) => {
            holder.child.kill('SIGKILL');
            await holder.ended;
            await route.continue();
        }, { times: 1 });
        for (const name of ['threads', 'files', 'connections']) {
            await page.locator(`#details-${name}-box .quiet`, { hasText: 'ended' }).waitFor({ timeout: 5000 });
            assert.equal(await page.locator(`#details-${name}`).isHidden(), true);
        }
        assert.deepEqual(problems, []);
    } finally {
        await page.close();
        holder.child.kill('SIGKILL');
        rmSync(file, { force: true });
    }
});

test('another user\'s descriptors are "not permitted" in the details, with no request refused', BOUND, async (t) => {
    if (process.getuid() !== 0) return t.skip('running the server as another user needs root');
    // The server as nobody may not read a root process's descriptors.
    const other = await startServer({ prefix: ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] });
    const holder = await startHolder(path.join(tmpdir(), `telvar-test-${randomUUID()}.log`));
    children.push(holder);
    // A browser of its own: the other pages talk to the other server.
    const own = await openBrowser();
    const page = await own.context.newPage();
    const problems = watch(own.context, page, other.origin);
    const refused = [];
    page.on('response', (r) => { if (r.status() >= 400) refused.push(`${r.status()} ${r.url()}`); });
    try {
        await page.goto(other.url);
        await page.locator('#filter').fill(holder.token);
        await page.locator(`#processes tbody tr[data-pid="${holder.child.pid}"]`).click();
        await page.waitForFunction(() => document.querySelectorAll('#details-threads tbody tr').length === 3,
            null, { timeout: 10000 });
        for (const name of ['files', 'connections']) {
            await page.locator(`#details-${name}-box .quiet`, { hasText: 'not permitted' }).waitFor({ timeout: 5000 });
        }
        await waitForEvents(page, 4);
        assert.deepEqual(refused, []);
        assert.deepEqual(problems, []);
    } finally {
        await own.close();
        holder.child.kill('SIGKILL');
        await other.stop();
    }
});
