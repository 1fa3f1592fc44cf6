// Takes the dashboard's pictures for docs/: light and dark, desktop and
// phone width, from a real `telvar serve` on this machine.
//   TELVAR_CLI=build/cli/telvar TELVAR_WEB_MODULES=build/web-modules node web/screenshots.mjs docs
import path from 'node:path';
import { openBrowser, startServer, waitForEvents } from './test/harness.mjs';

const out = process.argv[2] ?? 'docs';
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
        await page.screenshot({ path: path.join(out, shot.name), fullPage: shot.full });
        await page.close();
    }
} finally {
    await browser.close();
    await server.stop();
}
