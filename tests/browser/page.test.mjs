// The browser terminal's page in headless Chromium against the real stack that
// run_page_test.sh starts: the private link, sign-in, the device list, a live terminal on the
// device, its resize and its end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const haveChromium = fs.existsSync(chromiumPath);

// The sanitizer builds run the programs several times slower: every wait is generous.
const WAIT_MS = 60_000;

const env = (name) => {
  const value = process.env[name];
  assert.ok(value, `${name} is not set: run this through run_page_test.sh`);
  return value;
};

// The terminal's visible text, one string per row, trailing blanks removed.
async function screenRows(page) {
  return page.$$eval('#terminal .xterm-rows > div', (rows) =>
    rows.map((row) => row.textContent.replace(/\s+$/, '')));
}

async function waitForRow(page, pattern) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const rows = await screenRows(page);
    const row = rows.find((r) => pattern.test(r));
    if (row !== undefined) return row;
    if (Date.now() > deadline) {
      assert.fail(`no terminal row matches ${pattern}; the screen:\n${rows.join('\n')}`);
    }
    await page.waitForTimeout(100);
  }
}

// The size that the page last announced on its socket: the start message's, or a later resize.
const announcedSize = (sent) => sent.findLast((m) => m.type === 'start' || m.type === 'resize');

// Runs `stty size` on the device until it reports the size that the page announced last (a resize
// travels beside the keystrokes, and fitting may announce several sizes while the layout
// settles), and returns that size.
let sizeProbes = 0;  // each probe's output carries its own tag, unlike any earlier row
async function remoteSizeFollows(page, sent) {
  let seen = '';
  for (let round = 1; round <= 30; round++) {
    const tag = `size${++sizeProbes}`;
    await page.keyboard.type(`echo ${tag}=$(stty size)=`);
    await page.keyboard.press('Enter');
    seen = (await waitForRow(page, new RegExp(`^${tag}=\\d+ \\d+=$`))).slice(tag.length + 1, -1);
    const want = announcedSize(sent);
    if (seen === `${want.rows} ${want.cols}`) return want;
    await page.waitForTimeout(500);
  }
  assert.fail(`the device's terminal stayed ${seen}, the page announced ${JSON.stringify(announcedSize(sent))}`);
}

test('the page against the real agent', { skip: !haveChromium && `no Chromium at ${chromiumPath}` },
  async (t) => {
    const { chromium } = await import('playwright-core');
    const link = env('BROWSER_TEST_LINK');
    const token = env('BROWSER_TEST_TOKEN');
    const osUser = env('BROWSER_TEST_OS_USER');
    const secret = new URL(link).hash.slice(1);
    const origin = new URL(link).origin;
    assert.ok(secret.length > 0, 'the private link carries a secret');

    const profile = fs.mkdtempSync(path.join(process.env.BROWSER_TEST_DIR || os.tmpdir(), 'chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 1200, height: 800 },
    });
    t.after(() => context.close());
    context.setDefaultTimeout(WAIT_MS);

    // Every uncaught error and every policy violation on any tab fails the test at its end.
    const problems = [];
    const watch = (tab) => {
      tab.on('pageerror', (err) => problems.push(`uncaught: ${err.message}`));
      tab.on('console', (msg) => {
        if (/Content Security Policy|Refused to/i.test(msg.text())) problems.push(`policy: ${msg.text()}`);
      });
    };
    context.pages().forEach(watch);
    context.on('page', watch);

    const page = context.pages()[0] || (await context.newPage());
    // What the page sends on its terminal sockets, text frames parsed.
    const sent = [];
    page.on('websocket', (ws) => ws.on('framesent', (frame) => {
      if (typeof frame.payload === 'string') sent.push(JSON.parse(frame.payload));
    }));

    // The steps build on each other: after the first failure the rest fail at once, rather
    // than each waiting out its deadline.
    let failed = false;
    const step = (name, fn) => t.test(name, async () => {
      if (failed) assert.fail('an earlier step failed');
      try {
        await fn();
      } catch (err) {
        failed = true;
        throw err;
      }
    });

    await step('the private link moves its secret into the tab and out of the address bar',
      async () => {
        await page.goto(link);
        await page.locator('#view-login').waitFor();
        assert.equal(page.url(), `${origin}/`);
        assert.equal(await page.evaluate(() => sessionStorage.getItem('kelto-ui-secret')), secret);
        assert.equal(await page.evaluate(() => location.hash), '');
      });

    await step('a reload of the tab keeps working', async () => {
      await page.reload();
      await page.locator('#view-login').waitFor();
      assert.ok(await page.locator('#view-locked').isHidden());
    });

    await step('a new tab without the link shows the locked card', async () => {
      const other = await context.newPage();
      await other.goto(`${origin}/`);
      await other.locator('#view-locked').waitFor();
      assert.match(await other.locator('#view-locked').innerText(), /Open the private link/);
      assert.ok(await other.locator('#view-login').isHidden());
      await other.close();
    });

    await step('sign-in with the session token shows the signed-in user and the agent',
      async () => {
        await page.fill('#token', `  ${token}\n`);
        await page.click('#login-form button[type=submit]');
        await page.locator('#view-main').waitFor();
        // The devstack's whoami: display name first, then the role.
        assert.equal(await page.locator('#who').innerText(), 'Dev User \u00b7 user');
        assert.ok(await page.locator('#logout').isVisible());
        await page.locator('#agent-box strong', { hasText: 'enrolled' }).waitFor();
      });

    await step('the device list shows the devstack device', async () => {
      const row = page.locator('#devices .dev', { hasText: 'web-01' });
      await row.waitFor();
      assert.equal(await row.locator('.meta').innerText(), 'online \u00b7 SSH');
      assert.equal(await row.getAttribute('class'), 'dev');
    });

    await step('connecting as the current user opens a live terminal', async () => {
      await page.locator('#devices .dev', { hasText: 'web-01' }).click();
      await page.locator('#connect-form').waitFor();
      assert.equal(await page.locator('#connect-title').innerText(), 'Connect to web-01');
      await page.fill('#os-user', osUser);
      await page.click('#connect-form button[type=submit]');
      await page.locator('#term-state.live', { hasText: 'connected' }).waitFor();
      assert.equal(await page.locator('#term-title').innerText(), `${osUser}@web-01`);
      const start = sent.find((m) => m.type === 'start');
      assert.ok(start, 'the socket carried a start message');
      assert.equal(start.deviceId, 'dev-1');
      assert.equal(start.username, osUser);
    });

    await step('typing echo hi and Enter shows hi', async () => {
      await page.keyboard.type('echo hi');
      await page.keyboard.press('Enter');
      await waitForRow(page, /^hi$/);
    });

    await step('a viewport resize changes the remote terminal size', async () => {
      const before = await remoteSizeFollows(page, sent);
      const count = sent.length;
      await page.setViewportSize({ width: 900, height: 560 });
      const deadline = Date.now() + WAIT_MS;
      while (!sent.slice(count).some((m) => m.type === 'resize')) {
        assert.ok(Date.now() < deadline, 'no resize message after the viewport shrank');
        await page.waitForTimeout(100);
      }
      const after = await remoteSizeFollows(page, sent);
      assert.ok(after.cols < before.cols && after.rows < before.rows,
        `the terminal shrank: ${after.cols}x${after.rows} from ${before.cols}x${before.rows}`);
    });

    await step('exit ends the session in yellow and leaves the socket disconnected', async () => {
      await page.keyboard.type('exit');
      await page.keyboard.press('Enter');
      await waitForRow(page, /^\[session ended\]$/);
      // ANSI yellow is colour 3 of xterm.js's palette.
      await page.locator('#terminal .xterm-fg-3', { hasText: '[session ended]' }).waitFor();
      await page.locator('#term-state', { hasText: 'disconnected' }).waitFor();
      assert.equal(await page.locator('#term-state').getAttribute('class'), 'term-state');
    });

    await step('the last OS user name is offered again after a reload', async () => {
      await page.reload();
      await page.locator('#view-main').waitFor();
      await page.locator('#devices .dev', { hasText: 'web-01' }).click();
      await page.locator('#connect-form').waitFor();
      assert.equal(await page.inputValue('#os-user'), osUser);
      assert.equal(await page.evaluate(() => localStorage.getItem('kelto-ui-os-user')), osUser);
    });

    await t.test('no uncaught page error and no policy violation', () => {
      assert.deepEqual(problems, []);
    });
  });
