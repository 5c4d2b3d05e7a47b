// A picture of Chromium's context menu on a link, with the extension's
// "Open link in Internet Explorer", for docs/ (scripts/screenshots.sh).
// The menu is the browser's own window, not part of the page: headless
// Chromium draws none, and a page screenshot never shows it. So this one
// Chromium runs with a window on the X server in DISPLAY (the run's Xvfb),
// the right-click is trusted input (CDP), and the picture is cut out of a
// capture of that screen (ImageMagick's import).
//
//   node tests/browser/context_menu_shot.mjs OUT.png
// Environment: DISPLAY, WORK_DIR (a folder for the profile).
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { EXTENSION_DIR, env, sleep } from './common.mjs';

const out = process.argv[2];
const CHROMIUM = '/usr/bin/chromium';

const context = await chromium.launchPersistentContext(path.join(env('WORK_DIR'), 'menu-profile'), {
  executablePath: CHROMIUM,
  headless: false,
  viewport: null,
  args: ['--no-sandbox', '--test-type', '--disable-gpu', '--no-first-run', '--lang=en-US', '--window-position=0,0',
    '--window-size=800,600', `--disable-extensions-except=${EXTENSION_DIR}`, `--load-extension=${EXTENSION_DIR}`],
  ignoreDefaultArgs: ['--disable-extensions'],
  env: { ...process.env, LANGUAGE: 'en', LANG: 'en_US.UTF-8' },
  timeout: 60000,
});
try {
  const page = context.pages()[0] ?? await context.newPage();
  await page.setContent(`<!doctype html><body style="font: 15px system-ui, sans-serif; margin: 16px">
    <p>Travel expenses: <a href="http://legacy.intranet.example/expenses/">legacy.intranet.example/expenses</a></p>`);
  // The menu items are added by the extension's background once it starts.
  await sleep(3000);
  const link = await page.locator('a').boundingBox();
  const x = Math.round(link.x + 20);
  // At the link's foot, so that the menu, which opens below the pointer, leaves its text readable.
  const y = Math.round(link.y + link.height - 1);
  await page.mouse.click(x, y, { button: 'right' });
  await sleep(1500);
  // Where the page's top left is on the screen: below the tabs, the
  // toolbar and any infobar.
  const origin = await page.evaluate(() => ({
    left: window.screenX + (window.outerWidth - window.innerWidth), top: window.screenY + (window.outerHeight - window.innerHeight),
  }));
  const left = origin.left + Math.max(0, x - 180);
  const top = origin.top;
  execFileSync('import', ['-window', 'root', '-crop', `520x${y + 320}+${left}+${top}`, '+repage', out]);
  await page.keyboard.press('Escape');
} finally {
  await context.close();
}
console.log(`context menu: ${out}`);
