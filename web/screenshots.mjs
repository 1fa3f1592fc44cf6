// Takes the dashboard's pictures for docs/: light and dark, desktop and
// phone width, from a real `telvar serve` on this machine.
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
// Let the rings fill a little, so the charts show a stretch of history.
await new Promise((resolve) => setTimeout(resolve, 12000));
const shots = [
    { name: 'dashboard-light.png', scheme: 'light', viewport: { width: 1440, height: 1000 }, full: true },
    { name: 'dashboard-dark.png', scheme: 'dark', viewport: { width: 1440, height: 1000 }, full: true },
    { name: 'dashboard-phone-light.png', scheme: 'light', viewport: { width: 390, height: 844 }, full: false },
    { name: 'dashboard-phone-dark.png', scheme: 'dark', viewport: { width: 390, height: 844 }, full: false },
];
try {
    for (const shot of shots) {
        const page = await browser.context.newPage();
        await page.setViewportSize(shot.viewport);
        await page.emulateMedia({ colorScheme: shot.scheme });
        await page.goto(server.url);
        await waitForEvents(page, 4);
        await page.locator('#processes tbody tr').first().waitFor();
        await page.getByPlaceholder(/Filter/).fill('telvar-demo');
        await page.waitForTimeout(1500);  // a round or two with the filter in place
        await page.screenshot({ path: path.join(out, shot.name), fullPage: shot.full });
        await page.close();
    }
} finally {
    await browser.close();
    await server.stop();
    for (const child of demo) child.kill('SIGKILL');
}
