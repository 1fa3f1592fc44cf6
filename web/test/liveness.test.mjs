// The dashboard over time: the history ranges (with a one-second "minute",
// so an hour is a minute and the day 24 of them), a server that stops and
// comes back with its history file and a new signal token, the access token
// handed over in the address's fragment, and a process that ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { openBrowser, startServer, watch, waitForEvents } from './harness.mjs';

const BOUND = { timeout: 120000 };
const SHORT = { TELVAR_SERVE_MINUTE_SECONDS: '1' };

function startChild() {
    const token = `telvar-test-${randomUUID()}`;
    const child = spawn('python3', ['-c', 'import time; time.sleep(600)', token], { stdio: 'ignore' });
    const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
    return { child, token, ended };
}

let browser;
let dir;

before(async () => {
    browser = await openBrowser();
    dir = mkdtempSync(path.join(tmpdir(), 'telvar-history-'));
}, BOUND);

after(async () => {
    await browser?.close();
    rmSync(dir, { recursive: true, force: true });
}, BOUND);

async function series(server, query) {
    return (await fetch(`${server.origin}/api/series?${query}`)).json();
}

const chartState = (page, id) => page.locator(`figure.chart[data-chart="${id}"]`).evaluate((f) => ({
    range: f.dataset.range, points: Number(f.dataset.points), last: JSON.parse(f.dataset.last || '[]') }));

test('the history offers 5 min, 1 h and 24 h from the server\'s own tiers', BOUND, async () => {
    const server = await startServer({ env: SHORT });
    const page = await browser.context.newPage();
    try {
        // Past the short range (5 s) and some buckets of the day.
        await new Promise((resolve) => setTimeout(resolve, 8000));
        await page.goto(server.url);
        await waitForEvents(page, 2);
        const five = await chartState(page, 'cpu');
        assert.equal(five.range, '5m');
        // Five seconds at two samples a second, give or take the edges.
        assert.ok(five.points >= 9 && five.points <= 12, JSON.stringify(five));

        await page.getByRole('button', { name: '1 h' }).click();
        await page.waitForFunction(() => document.querySelector('figure.chart[data-chart="cpu"]').dataset.range === '1h'
            && Number(document.querySelector('figure.chart[data-chart="cpu"]').dataset.points) > 12);
        const hour = await chartState(page, 'cpu');
        const answer = await series(server, 'range=1h&names=cpu');
        assert.ok(Math.abs(hour.points - answer.t.length) <= 3, `${hour.points} vs ${answer.t.length}`);

        await page.getByRole('button', { name: '24 h' }).click();
        await page.waitForFunction(() => document.querySelector('figure.chart[data-chart="memory"]').dataset.range === '24h');
        await page.waitForFunction(() => Number(document.querySelector('figure.chart[data-chart="memory"]').dataset.points) > 0);
        const day = await chartState(page, 'memory');
        const buckets = await series(server, 'range=24h&names=memory');
        assert.ok(Math.abs(day.points - buckets.t.length) <= 1, `${day.points} vs ${buckets.t.length}`);
        assert.ok(day.points >= 8, JSON.stringify(day));
        // The mean of the latest full bucket, as the server has it.
        assert.ok(Math.abs(day.last[0] - buckets.series.memory.mean.at(-1)) < 5);
        assert.equal(await page.getByRole('button', { name: '24 h' }).getAttribute('aria-pressed'), 'true');
    } finally {
        await page.close();
        await server.stop();
    }
});

test('a stopped server: a banner says since when, figures grey out, the page recovers with the kept history and the new signal token', BOUND, async () => {
    const file = path.join(dir, 'history.db');
    const args = ['--allow-signals', '--history-file', file];
    let server = await startServer({ env: SHORT, args });
    const target = startChild();
    const page = await browser.context.newPage();
    const problems = watch(browser.context, page, server.origin);
    try {
        await new Promise((resolve) => setTimeout(resolve, 4000));
        await page.goto(server.url);
        await waitForEvents(page, 2);
        await page.getByRole('button', { name: '24 h' }).click();
        await page.waitForFunction(() => document.querySelector('figure.chart[data-chart="cpu"]').dataset.range === '24h');
        await page.waitForFunction(() => Number(document.querySelector('figure.chart[data-chart="cpu"]').dataset.points) >= 3);
        const before = await chartState(page, 'cpu');
        await page.locator('#filter').fill(target.token);
        await page.locator(`#processes tbody tr[data-pid="${target.child.pid}"]`).click();
        await page.locator('#terminate').waitFor();

        const port = server.port;
        await server.stop();
        await page.locator('#banner').waitFor();
        assert.match(await page.locator('#banner').textContent(),
            /^No answer from the server since \d\d:\d\d:\d\d: the figures below are from then\. Trying again…$/);
        assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), true);
        assert.equal(await page.locator('#live').getAttribute('data-state'), 'down');

        server = await startServer({ env: SHORT, args, listen: `127.0.0.1:${port}` });
        await page.locator('#banner').waitFor({ state: 'hidden', timeout: 20000 });
        assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), false);
        // The day's buckets from before the restart are still drawn.
        await page.waitForFunction((n) => Number(document.querySelector('figure.chart[data-chart="cpu"]').dataset.points) >= n,
            before.points);

        // The open page's Kill and Terminate work with the new server's token.
        await page.locator('#terminate').click();
        await page.locator('#confirm-yes').click();
        assert.equal(await target.ended, 'SIGTERM');
        await page.locator('#details-message', { hasText: `TERM sent to ${target.child.pid}` }).waitFor();
        // The ended process is told quietly, without failing requests.
        await page.locator('#details-body dd', { hasText: 'ended' }).waitFor();
        await waitForEvents(page, Number(await page.evaluate(() => document.body.dataset.events)) + 2);
        // (The dropped stream, reset, refused and unconnected sockets while it
        // was down are the browser's own reports of the outage.)
        assert.deepEqual(problems.filter((p) => !/net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|SOCKET_NOT_CONNECTED|EMPTY_RESPONSE|INCOMPLETE_CHUNKED_ENCODING)/.test(p)), []);
    } finally {
        target.child.kill('SIGKILL');
        await page.close();
        await server.stop();
    }
});

test('the access token comes from the fragment, stays in the tab, goes with every request as a header, no cookie', BOUND, async () => {
    const token = `tok-${randomUUID()}`;
    const server = await startServer({ args: ['--allow-signals'], env: { TELVAR_TOKEN: token } });
    const page = await browser.context.newPage();
    const requests = [];
    page.on('request', (r) => requests.push({ url: new URL(r.url()).pathname, auth: r.headers().authorization }));
    try {
        // (This browser is a local user, root, who has rights without the
        // token; a client without any rights is the server tests' case.)
        await page.goto(`${server.url}#token=${token}`);
        await waitForEvents(page, 3);
        await page.locator('#processes tbody tr').first().waitFor();
        assert.equal(await page.evaluate(() => location.href), server.url);
        assert.equal(await page.evaluate(() => sessionStorage.getItem('telvar-token')), token);
        assert.deepEqual(await browser.context.cookies(), []);
        const own = requests.filter((r) => !['/', '/app.js', '/app.css', '/favicon.svg'].includes(r.url));
        assert.ok(own.some((r) => r.url === '/api/stream'));
        assert.ok(own.some((r) => r.url === '/api/series'));
        for (const r of own) assert.equal(r.auth, `Bearer ${token}`, r.url);
        assert.equal(await page.locator('#banner').isHidden(), true);
        assert.equal(await page.locator('#terminate').count(), 1);
    } finally {
        await page.close();
        await server.stop();
    }
});
