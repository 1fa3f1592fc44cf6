// What the page asks for: as opened, the busiest processes the stream's
// snapshots carry and no list; the whole list once the table is scrolled,
// sorted or filtered; and compressed answers, the stream among them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { openBrowser, startServer, watch, waitForEvents } from './harness.mjs';

const BOUND = { timeout: 60000 };

let server;
let browser;
const children = [];

// busy: spins a CPU, so that it is among the busiest; else it sleeps.
function startChild(busy) {
    const token = `telvar-test-${randomUUID()}`;
    const code = busy ? 'while True: pass' : 'import time; time.sleep(600)';
    const child = spawn('python3', ['-c', code, token], { stdio: 'ignore' });
    children.push(child);
    return { child, token };
}

before(async () => {
    server = await startServer();
    browser = await openBrowser({ viewport: { width: 1366, height: 900 } });
}, BOUND);

after(async () => {
    for (const child of children) child.kill('SIGKILL');
    await browser?.close();
    await server?.stop();
}, BOUND);

// A page with every request it makes recorded.
async function openPage() {
    const page = await browser.context.newPage();
    const problems = watch(browser.context, page, server.origin);
    const asked = [];
    page.on('request', (r) => asked.push(new URL(r.url())));
    await page.goto(server.url);
    return { page, problems, asked };
}

const lists = (asked) => asked.filter((u) => u.pathname === '/api/processes' || u.pathname === '/api/process_tree');

function rows(page) {
    return page.locator('#processes tbody tr').evaluateAll((trs) => trs.map((tr) => ({
        pid: Number(tr.dataset.pid),
        cpu: Number(tr.querySelector('td[data-cpu]')?.dataset.cpu),
        bytes: Number(tr.querySelector('td[data-bytes]')?.dataset.bytes),
    })));
}

// The rows that fill the table's box, and no more than a few beyond.
async function boxRows(page) {
    return page.locator('#processes').evaluate((table) => {
        const box = table.closest('.scroll');
        const row = table.tBodies[0].rows[0].getBoundingClientRect().height;
        return { fit: Math.floor((box.clientHeight - table.tHead.getBoundingClientRect().height) / row),
            scrollable: box.scrollHeight > box.clientHeight };
    });
}

test('as opened, the table shows the busiest processes of the stream, asking for no list', BOUND, async () => {
    const busy = startChild(true);
    const idle = startChild(false);
    const { page, problems, asked } = await openPage();
    await page.locator(`#processes[data-window] tbody tr[data-pid="${busy.child.pid}"]`).waitFor({ timeout: 15000 });
    await waitForEvents(page, Number(await page.evaluate(() => document.body.dataset.events)) + 3);
    assert.deepEqual(lists(asked).map(String), []);
    const shown = await rows(page);
    const held = Number(await page.locator('#processes').getAttribute('data-window'));
    assert.equal(shown.length, held);
    // Enough rows to fill the box and to scroll into, not the whole list.
    const { fit, scrollable } = await boxRows(page);
    assert.ok(held > fit && held <= fit + 8, `${held} rows for a box of ${fit}`);
    assert.equal(scrollable, true);
    assert.deepEqual(shown.map((r) => r.cpu), shown.map((r) => r.cpu).sort((a, b) => b - a));
    assert.equal(shown.some((r) => r.pid === idle.child.pid), false);
    assert.match(await page.locator('#proc-count').textContent(), new RegExp(`^busiest ${held} · scroll for all$`));
    assert.deepEqual(problems, []);
    await page.close();
});

test('scrolling the table brings the whole list, busiest first', BOUND, async () => {
    const { page, problems, asked } = await openPage();
    await page.locator('#processes[data-window] tbody tr').first().waitFor({ timeout: 15000 });
    const held = Number(await page.locator('#processes').getAttribute('data-window'));
    const whole = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/processes');
    await page.locator('#processes').evaluate((table) => { table.closest('.scroll').scrollTop = 200; });
    const answer = await whole;
    assert.equal(new URL(answer.url()).searchParams.get('limit'), '0');
    const listed = await answer.json();
    await page.locator('#processes[data-window=""]').waitFor();
    const shown = await rows(page);
    // A busy machine starts and ends processes between two rounds: the
    // table holds its latest list, which its count gives.
    const total = Number(await page.locator('#proc-count').textContent().then((t) => /^\d+/.exec(t)[0]));
    assert.equal(shown.length, Math.min(500, total));
    assert.ok(Math.abs(total - listed.length) < 50, `${total} against ${listed.length}`);
    assert.ok(shown.length > held || listed.length <= held);
    assert.deepEqual(shown.map((r) => r.cpu), shown.map((r) => r.cpu).sort((a, b) => b - a));
    assert.doesNotMatch(await page.locator('#proc-count').textContent(), /busiest/);
    // Later rounds keep to the whole list while it is scrolled.
    await waitForEvents(page, Number(await page.evaluate(() => document.body.dataset.events)) + 2);
    assert.ok(lists(asked).length >= 2);
    assert.deepEqual(problems, []);
    await page.close();
});

test('sorting or filtering brings the whole list: the right rows, sorted, the idle child found', BOUND, async () => {
    const idle = startChild(false);
    const { page, problems, asked } = await openPage();
    await page.locator('#processes[data-window] tbody tr').first().waitFor({ timeout: 15000 });
    const whole = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/processes');
    await page.locator('th[data-key="memory_bytes"] button').click();
    const listed = await (await whole).json();
    await page.locator('#processes[data-window=""]').waitFor();
    const shown = await rows(page);
    const sizes = shown.map((r) => r.bytes);
    assert.deepEqual(sizes, [...sizes].sort((a, b) => b - a));
    // The largest of the whole list heads the table.
    const largest = Math.max(...listed.map((p) => p.memory_bytes));
    const total = Number(await page.locator('#proc-count').textContent().then((t) => /^\d+/.exec(t)[0]));
    assert.ok(sizes[0] >= largest * 0.9 && shown.length === Math.min(500, total), `${sizes[0]} of ${largest}`);

    await page.locator('#filter').fill(idle.token);
    await page.locator(`#processes tbody tr[data-pid="${idle.child.pid}"]`).waitFor({ timeout: 15000 });
    assert.deepEqual((await rows(page)).map((r) => r.pid), [idle.child.pid]);
    await waitForEvents(page, Number(await page.evaluate(() => document.body.dataset.events)) + 1);
    assert.deepEqual((await rows(page)).map((r) => r.pid), [idle.child.pid]);
    assert.match(await page.locator('#proc-count').textContent(), /^1 of \d+$/);
    assert.ok(lists(asked).every((u) => u.searchParams.get('limit') === '0'));
    assert.deepEqual(problems, []);
    await page.close();
});

test('the browser gets its answers and the stream compressed, fewer bytes on the wire than they hold', BOUND, async () => {
    const page = await browser.context.newPage();
    const seen = new Map();
    page.on('response', async (r) => {
        const path = new URL(r.url()).pathname;
        if (!seen.has(path)) seen.set(path, r);
    });
    await page.goto(server.url);
    await waitForEvents(page, 3);
    for (const path of ['/', '/app.js', '/api/load', '/api/series', '/api/stream']) {
        const r = seen.get(path);
        assert.ok(r, `no request for ${path}`);
        const headers = await r.allHeaders();
        assert.equal(headers['content-encoding'], 'gzip', path);
        assert.equal(headers.vary, 'Accept-Encoding', path);
    }
    // What came over the wire against what the page read.
    for (const path of ['/app.js', '/api/series']) {
        const r = seen.get(path);
        const body = await r.body();
        const { responseBodySize } = await r.request().sizes();
        assert.ok(responseBodySize > 0 && responseBodySize < body.length / 2, `${path}: ${responseBodySize} of ${body.length}`);
    }
    // The stream's events arrive one by one through it: the page counted them.
    assert.ok(Number(await page.evaluate(() => document.body.dataset.events)) >= 3);
    await page.close();
});
