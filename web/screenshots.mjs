// Takes the dashboard's pictures for docs/: a laptop (1366×900) in light and
// dark, and a 390 px phone, from a real `telvar serve` on this machine.
//   TELVAR_CLI=build/cli/telvar TELVAR_WEB_MODULES=build/web-modules node web/screenshots.mjs docs
import { spawn } from 'node:child_process';
import path from 'node:path';
import { openBrowser, startServer, waitForEvents } from './test/harness.mjs';

const out = process.argv[2] ?? 'docs';
// A few processes of a known name, one of them busy, which the pictures'
// process table is filtered to: the machine's own command lines stay out.
const demo = [
    ...Array.from({ length: 4 }, () => spawn('bash', ['-c', 'exec -a telvar-demo sleep 3600'], { stdio: 'ignore' })),
    spawn('bash', ['-c', 'exec -a telvar-demo-busy yes > /dev/null'], { stdio: 'ignore' }),
];
const server = await startServer();
const browser = await openBrowser();
// Let the history fill a little, so the charts show a stretch of it.
await new Promise((resolve) => setTimeout(resolve, 20000));
const shots = [
    { name: 'dashboard-light.png', scheme: 'light', viewport: { width: 1366, height: 900 }, full: true },
    { name: 'dashboard-dark.png', scheme: 'dark', viewport: { width: 1366, height: 900 }, full: true },
    { name: 'dashboard-phone-light.png', scheme: 'light', viewport: { width: 390, height: 844 }, full: false },
    // The phone in dark at its tables: the key columns on screen.
    { name: 'dashboard-phone-dark.png', scheme: 'dark', viewport: { width: 390, height: 844 }, full: false, at: '#cgroups-card' },
];
try {
    for (const shot of shots) {
        const page = await browser.context.newPage();
        await page.setViewportSize(shot.viewport);
        await page.emulateMedia({ colorScheme: shot.scheme });
        await page.goto(server.url);
        await waitForEvents(page, 4);
        await page.locator('#processes tbody tr').first().waitFor();
        await page.locator('#filesystems tbody tr').first().waitFor();
        await page.getByPlaceholder(/Filter/).fill('telvar-demo');
        await page.waitForTimeout(1500);  // a round or two with the filter in place
        // Only the usual mounts: those of the build machine's own tooling
        // (under /mnt) stay out of the pictures, like its command lines.
        await page.evaluate(() => {
            const body = document.querySelector('#filesystems tbody');
            const hide = () => body.querySelectorAll('tr[data-mount^="/mnt/"]').forEach((r) => { r.style.display = 'none'; });
            new MutationObserver(hide).observe(body, { childList: true });
            hide();
        });
        await page.evaluate((at) => {
            document.activeElement.blur();
            if (at) document.querySelector(at).scrollIntoView();
            else window.scrollTo(0, 0);
        }, shot.at ?? null);
        await page.waitForTimeout(300);
        await page.screenshot({ path: path.join(out, shot.name), fullPage: shot.full });
        await page.close();
    }
} finally {
    await browser.close();
    await server.stop();
    for (const child of demo) child.kill('SIGKILL');
}
