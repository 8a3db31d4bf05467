// The page in Debian's Chromium (headless, through playwright-core), served by
// `velmor-harness serve-page`: the program's own asset table, serving step and header policy.
//
// Environment: VELMOR_HARNESS (the harness executable); CHROMIUM (default /usr/bin/chromium).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { NativeStandIn } from './native-stand-in.mjs';

const LAUNCH_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

export function startServePage() {
  const harness = process.env.VELMOR_HARNESS;
  assert.ok(harness, 'VELMOR_HARNESS names the harness executable');
  const child = spawn(harness, ['serve-page'], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`serve-page exited with ${code}`)));
    lines.once('line', (line) => resolve({ child, url: JSON.parse(line).url }));
  });
}

// Notes in `window.__gateShownAt` the time (ms after navigation start) when the gate first shows.
function markGateShown() {
  const observer = new MutationObserver(() => {
    if (document.querySelector('.gate')) {
      window.__gateShownAt = performance.now();
      observer.disconnect();
    }
  });
  observer.observe(document, { childList: true, subtree: true });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: LAUNCH_ARGS,
  });
}

// One server and one browser for a test file, started before its tests and ended after them.
export function usePageServer() {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await startServePage();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    shared.server?.child.kill();
  });
  return shared;
}

// Stops the page's CSS animations and transitions. The headless browser paints in software, and
// the splash's blurred glow and the spinners, which never stop, kept it painting frames on every
// core for a quarter of the suites' time; no test looks at a frame in between. An adopted sheet:
// the page's own style sheets (document.styleSheets) stay as they are.
function stillPage() {
  const sheet = new CSSStyleSheet();
  sheet.replaceSync('*, *::before, *::after { animation: none !important; transition: none !important; }');
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}

// Opens the page in a fresh context. `native`: install the stand-in (with its `standing` and
// `queued` replies) or open the page as a plain browser would; `clock`: install Playwright's
// clock at that time (ms) before the page loads, paused; `viewport`: window size; `waitFor`: a
// selector that must be on the page (attached) before the test goes on. The page's animations
// are stopped (stillPage). Uncaught page errors are collected; `close()` fails the test when
// there was one.
export async function openPage(shared, options = {}) {
  const { native = true, standing, queued, clock, viewport = { width: 1100, height: 780 }, waitFor = '.gate, .splash' } = options;
  const context = await shared.browser.newContext({ viewport });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  if (clock !== undefined) {
    // Time stands still until the test moves it (`page.clock.runFor`).
    // Installed a minute early, so that pausing at `clock` is never a step into the past.
    await page.clock.install({ time: clock - 60000 });
    await page.clock.pauseAt(clock);
  }
  const standIn = native ? await NativeStandIn.install(page, { standing, queued }) : null;
  await page.addInitScript(markGateShown);
  await page.addInitScript(stillPage);
  await page.goto(shared.server.url);
  if (waitFor) await page.waitForSelector(waitFor, { state: 'attached' });
  return {
    page,
    context,
    standIn,
    pageErrors,
    async close() {
      await context.close();
      assert.deepEqual(pageErrors.map((error) => error.message), [], 'no uncaught page error');
    },
  };
}

// Runs `body` with an open page and closes it afterwards, also when the test fails.
export async function withPage(shared, options, body) {
  const opened = await openPage(shared, options);
  let failed = true;
  try {
    await body(opened);
    failed = false;
  } finally {
    if (failed) await opened.context.close();
    else await opened.close();
  }
}
