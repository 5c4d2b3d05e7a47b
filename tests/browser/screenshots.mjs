// Pictures of the extension's pages for docs/, taken by the Chromium
// switching test where it reaches each page, when NAVBRIDGE_SCREENSHOTS
// names a folder (scripts/screenshots.sh). Without it nothing is taken and
// the test server keeps its random port.
import path from 'node:path';

const dir = process.env.NAVBRIDGE_SCREENSHOTS || null;

// A fixed port, so that the addresses on the pages read the same each run.
export const SCREENSHOT_PORT = dir ? 8431 : 0;

// Saves `page` as <dir>/<name>.png, `width` pixels wide and as high as its
// content (down to the bottom of `until`, a selector, when given), after a
// moment for the page to settle (the confirmation's buttons stay disabled
// for their first second). The viewport is put back afterwards, so the
// test goes on as before.
export async function screenshot(page, name, { width, until = null }) {
  if (!dir) return;
  await page.waitForTimeout(1500);
  const before = page.viewportSize();
  await page.setViewportSize({ width, height: 200 });
  const height = await page.evaluate((selector) => {
    const element = selector ? document.querySelector(selector) : null;
    const bottom = element ? element.getBoundingClientRect().bottom + 16 : document.documentElement.scrollHeight;
    return Math.ceil(bottom);
  }, until);
  await page.setViewportSize({ width, height });
  await page.screenshot({ path: path.join(dir, `${name}.png`), animations: 'disabled', caret: 'hide' });
  if (before) await page.setViewportSize(before);
  console.log(`     screenshot ${name}.png (${width}x${height})`);
}

// The popup after a hand-off, opened in a tab of its own (headless Chromium
// has no toolbar to open it from) once it shows the host's answer.
export async function screenshotPopup(context, origin) {
  if (!dir) return;
  const popup = await context.newPage();
  await popup.goto(`${origin}popup.html`);
  await popup.waitForSelector('#host.ok, #host.error', { timeout: 60000 }).catch(() => {});
  await screenshot(popup, 'extension-popup', { width: 364 });
  await popup.close();
}
