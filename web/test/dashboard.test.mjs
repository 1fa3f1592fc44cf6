// The dashboard in headless chromium against a real `telvar serve`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { openBrowser, startServer, watch, waitForEvents } from './harness.mjs';

// A child process of the test's own, named by a token nobody else carries,
// holding some memory so that it is not the smallest process.
function startChild() {
    const token = `telvar-test-${randomUUID()}`;
    const child = spawn('python3', ['-c', 'import sys, time; b = bytearray(48 << 20); time.sleep(600)', token],
        { stdio: 'ignore' });
    const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
    return { child, token, ended };
}

// The start time as the kernel counts it, in seconds since the epoch.
function startTime(pid) {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const ticks = Number(fields[19]);
    const btime = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]);
    return btime + ticks / 100;
}

function utcText(epoch) {
    return new Date(epoch * 1000).toISOString().slice(0, 19).replace('T', ' ');
}

async function rowPids(page) {
    return page.locator('#processes tbody tr').evaluateAll((rows) => rows.map((r) => Number(r.dataset.pid)));
}

async function waitForRow(page, pid) {
    await page.locator(`#processes tbody tr[data-pid="${pid}"]`).waitFor({ timeout: 15000 });
}

// Each step is bounded: a browser that hangs fails the test instead of the run.
const BOUND = { timeout: 60000 };

let server;
let browser;
let child;

before(async () => {
    child = startChild();
    server = await startServer();
    browser = await openBrowser();
}, BOUND);

after(async () => {
    child.child.kill('SIGKILL');
    await browser?.close();
    await server?.stop();
}, BOUND);

test('loads with no console error and no request leaving the origin', BOUND, async () => {
    const page = await browser.context.newPage();
    const problems = watch(browser.context, page, server.origin);
    await page.goto(server.url);
    await waitForEvents(page, 3);
    await page.locator('#processes tbody tr').first().waitFor();
    assert.deepEqual(problems, []);
    assert.equal(await page.locator('#live').getAttribute('data-state'), 'live');
    assert.notEqual(await page.locator('#facts dd').count(), 0);
    await page.close();
});

test('charts draw, then move with two stream events', BOUND, async () => {
    const page = await browser.context.newPage();
    await page.goto(server.url);
    const chart = page.locator('figure.chart[data-chart="cpu"]');
    await chart.locator('canvas').waitFor();
    await waitForEvents(page, 2);
    const before = await chart.evaluate((f) => ({
        moves: Number(f.dataset.moves || 0), picture: f.querySelector('canvas').toDataURL() }));
    await page.waitForFunction((m) => Number(document.querySelector('figure.chart[data-chart="cpu"]')
        .dataset.moves || 0) >= m + 2, before.moves, { timeout: 15000 });
    const afterwards = await chart.evaluate((f) => ({
        points: Number(f.dataset.points), picture: f.querySelector('canvas').toDataURL() }));
    assert.ok(afterwards.points >= 2);
    assert.notEqual(afterwards.picture, before.picture);
    for (const id of ['cpu', 'memory', 'network', 'disk']) {
        assert.equal(await page.locator(`figure.chart[data-chart="${id}"] canvas`).count(), 1, id);
    }
    await page.close();
});

test('the process table lists the child, sorts by memory and filters', BOUND, async () => {
    const page = await browser.context.newPage();
    await page.goto(server.url);
    // The table shows at most 500 rows, busiest first: on a crowded machine an
    // idle child is found through the filter.
    await page.locator('#filter').fill(child.token);
    await waitForRow(page, child.child.pid);
    await page.locator('#filter').fill('');

    await page.locator('th[data-key="memory_bytes"]').click();
    assert.equal(await page.locator('th[data-key="memory_bytes"]').getAttribute('aria-sort'), 'descending');
    const sizes = await page.locator('#processes tbody td[data-bytes]')
        .evaluateAll((cells) => cells.map((c) => Number(c.dataset.bytes)));
    assert.ok(sizes.length > 1);
    assert.deepEqual(sizes, [...sizes].sort((a, b) => b - a));
    await page.locator('th[data-key="memory_bytes"]').click();
    const ascending = await page.locator('#processes tbody td[data-bytes]')
        .evaluateAll((cells) => cells.map((c) => Number(c.dataset.bytes)));
    assert.deepEqual(ascending, [...ascending].sort((a, b) => a - b));

    await page.locator('#filter').fill(child.token);
    assert.deepEqual(await rowPids(page), [child.child.pid]);
    await waitForEvents(page, Number(await page.evaluate(() => document.body.dataset.events)) + 1);
    assert.deepEqual(await rowPids(page), [child.child.pid]);  // still filtered after an update

    await page.locator('#view-tree').click();
    await page.locator(`#processes[data-view="tree"] tbody tr[data-pid="${child.child.pid}"]`).waitFor();
    // The tree shows the child under the parents that lead to it.
    const pids = await rowPids(page);
    assert.equal(pids.at(-1), child.child.pid);
    assert.ok(pids.includes(process.pid), JSON.stringify(pids));
    await page.close();
});

test('details show the start time, and no signal buttons without --allow-signals', BOUND, async () => {
    const page = await browser.context.newPage();
    await page.goto(server.url);
    await page.locator('#filter').fill(child.token);
    await waitForRow(page, child.child.pid);
    await page.locator(`#processes tbody tr[data-pid="${child.child.pid}"]`).click();
    await page.locator('#details').waitFor();
    assert.equal(await page.locator('#terminate').count(), 0);
    assert.equal(await page.locator('#kill').count(), 0);
    await page.locator('#details-start').waitFor();
    assert.equal(await page.locator('#details-start').textContent(), utcText(startTime(child.child.pid)));
    await page.close();
});

test('with --allow-signals, Terminate with confirmation ends the child', BOUND, async () => {
    const signalling = await startServer('--allow-signals');
    const target = startChild();
    const page = await browser.context.newPage();
    try {
        await page.goto(signalling.url);
        await page.locator('#filter').fill(target.token);
        await waitForRow(page, target.child.pid);
        await page.locator(`#processes tbody tr[data-pid="${target.child.pid}"]`).click();
        await page.locator('#terminate').waitFor();
        await page.locator('#terminate').click();
        assert.match(await page.locator('#confirm-text').textContent(), new RegExp(`pid ${target.child.pid}`));
        // Nothing is sent before the confirmation.
        assert.equal(target.child.exitCode, null);
        await page.locator('#confirm-yes').click();
        assert.equal(await target.ended, 'SIGTERM');
        await page.locator('#details-message', { hasText: `TERM sent to ${target.child.pid}` }).waitFor();
    } finally {
        target.child.kill('SIGKILL');
        await page.close();
        await signalling.stop();
    }
});
