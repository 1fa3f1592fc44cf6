// Keeps the dashboard open in headless chromium for the server soak: prints
// "ready" once the page shows events, then stays until its standard input
// closes, and prints the page's problems (console errors, exceptions) and how
// many events it showed as one JSON line.
import { openBrowser, watch, waitForEvents } from '../../web/test/harness.mjs';

const url = process.argv[2];
const browser = await openBrowser();
const page = await browser.context.newPage();
const problems = watch(browser.context, page, new URL(url).origin);
await page.goto(url);
await waitForEvents(page, 2);
console.log('ready');
await new Promise((resolve) => {
    process.stdin.on('end', resolve);
    process.stdin.on('close', resolve);
    process.stdin.resume();
});
const events = Number(await page.evaluate(() => document.body.dataset.events || 0));
console.log(JSON.stringify({ problems, events }));
await browser.close();
