// What the dashboard tests share: a `telvar serve` child on a free loopback
// port, and Debian's chromium driven by playwright-core with a fresh profile.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const modules = process.env.TELVAR_WEB_MODULES;
const require = createRequire(path.join(modules ?? process.cwd(), 'package.json'));
const { chromium } = require('playwright-core');

export const TELVAR = process.env.TELVAR_CLI;

export function chromiumPath() {
    return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'],
        { encoding: 'utf8' }).trim();
}

// startServer('--flag', ...) or startServer({ args, env, listen, interval, prefix }),
// prefix a command that runs the server (setpriv as another user).
export async function startServer(...given) {
    const o = typeof given[0] === 'object' ? given[0] : { args: given };
    const command = [...(o.prefix ?? []), TELVAR, 'serve', '--listen', o.listen ?? '127.0.0.1:0',
        '--interval', o.interval ?? '0.5', ...(o.args ?? [])];
    const child = spawn(command[0], command.slice(1),
        { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...(o.env ?? {}) } });
    const lines = readline.createInterface({ input: child.stdout });
    let signalToken = null;
    const url = await new Promise((resolve, reject) => {
        child.once('exit', (code) => reject(new Error(`telvar serve exited with ${code}`)));
        lines.on('line', (line) => {
            const token = /^signal token: ([0-9a-f]{32})$/.exec(line);
            if (token) signalToken = token[1];
            const found = /^telvar serve: (http:\/\/\S+)$/.exec(line);
            if (found) resolve(found[1]);
        });
    });
    return {
        url,
        port: Number(new URL(url).port),
        origin: new URL(url).origin,
        signalToken,
        async stop() {
            if (child.exitCode !== null) return;
            const exited = new Promise((resolve) => child.once('exit', resolve));
            child.kill('SIGTERM');
            await exited;
        },
    };
}

export async function openBrowser(options = {}) {
    const profile = mkdtempSync(path.join(tmpdir(), 'telvar-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: chromiumPath(),
        headless: true,
        args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
            '--disable-component-update', '--disable-sync', '--no-proxy-server'],
        timezoneId: 'UTC',
        viewport: { width: 1280, height: 900 },
        ...options,
    });
    return {
        context,
        async close() {
            await context.close();
            rmSync(profile, { recursive: true, force: true });
        },
    };
}

// Console errors, uncaught exceptions and requests to any other origin,
// collected for the whole life of a page.
export function watch(context, page, origin) {
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
    context.on('request', (r) => {
        const url = r.url();
        if (!url.startsWith(`${origin}/`)) problems.push(`request to another origin: ${url}`);
    });
    return problems;
}

export async function waitForEvents(page, count) {
    await page.waitForFunction((n) => Number(document.body.dataset.events || 0) >= n, count,
        { timeout: 15000 });
}
