// The browser side of the page tests: one headless Chromium per test file,
// the page served under its content security policy, and the shell's invoke
// function defined by an init script over a back end living in the test
// process (the scripted fake, or the bridge to the real dispatcher).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { after, before } from 'node:test';

import { chromium } from 'playwright-core';

import { HANG_LIMIT } from './hang.js';

export { HANG_LIMIT };

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '../../../..');
export const ARTIFACTS = process.env.TERVOX_PAGE_ARTIFACTS ?? path.join(REPO, 'build/asan/artifacts/page');
// The test server that serves the packed page through the shell's resolver.
export const PAGE_SERVER =
  process.env.TERVOX_PAGE_SERVER ?? path.join(REPO, 'build/asan/apps/desktop/ui_tests/page_test_server');

// The fixed start of every test's clock: a Wednesday morning in UTC.
export const T0 = Date.parse('2030-01-16T09:00:00.000Z');

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--headless',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

// Starts a server program that prints "url URL" when it listens and stops
// when its standard input closes.
export function startServerProgram(program, args = [], env = {}) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  return new Promise((resolve, reject) => {
    let output = '';
    const hung = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${program} did not listen within ${HANG_LIMIT} ms`));
    }, HANG_LIMIT);
    child.once('error', (error) => {
      clearTimeout(hung);
      reject(error);
    });
    child.once('exit', (code) => {
      clearTimeout(hung);
      reject(new Error(`${program} exited with ${code} before it listened`));
    });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = /^url (\S+)$/m.exec(output);
      if (!match) return;
      clearTimeout(hung);
      child.removeAllListeners('exit');
      resolve({
        url: match[1],
        output: () => output,
        close: () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done();
            child.once('exit', done);
            child.stdin.end();
          }),
      });
    });
  });
}

// Debian's headless shell of chromium: the same engine without the full
// browser around it, which makes every fresh context and page load about
// half as dear. The full browser stands in where the shell is not installed.
function chromiumProgram() {
  if (process.env.TERVOX_CHROMIUM) return process.env.TERVOX_CHROMIUM;
  return ['/usr/bin/chromium-headless-shell', '/usr/bin/chromium'].find((program) => fs.existsSync(program));
}

// Starts the browser and the page server of one test file.
export async function startSuite() {
  const browser = await chromium.launch({ executablePath: chromiumProgram(), args: CHROMIUM_ARGS, timeout: HANG_LIMIT });
  const server = await startServerProgram(PAGE_SERVER);
  return {
    browser,
    url: server.url,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// The browser and page server of the calling test file, started before its
// first test and stopped after its last.
export function pageSuite() {
  const suite = {};
  before(async () => Object.assign(suite, await startSuite()));
  after(() => suite.close());
  return suite;
}

// Defines the shell's invoke function over a binding into this process, and
// reports policy violations as console errors.
// The page counts the calls it sent (in session storage, which lasts as long
// as the context's back end, across reloads), so that a test can wait for
// every one of them to arrive.
const INIT_SCRIPT = () => {
  window.tervoxInvoke = (command, ...rest) => {
    sessionStorage.setItem('__tervoxSent', String(Number(sessionStorage.getItem('__tervoxSent') ?? 0) + 1));
    return window.__tervoxBackend(command, rest.length > 0, rest.length > 0 ? rest[0] : null).then((reply) => {
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  };
  document.addEventListener('securitypolicyviolation', (event) => {
    console.error(`policy violation: ${event.violatedDirective} ${event.blockedURI}`);
  });
};

const STORAGE_SCRIPT = (entries) => {
  if (sessionStorage.getItem('__seeded')) return;
  sessionStorage.setItem('__seeded', '1');
  for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
};

// Playwright's own waits (a navigation, a locator's waitFor, an action
// waiting for its element) are bounded by the hang limit too, not by its
// default of 30 s. Every context a test makes goes through this.
export function boundWaits(context) {
  context.setDefaultTimeout(HANG_LIMIT);
  context.setDefaultNavigationTimeout(HANG_LIMIT);
  return context;
}

// Resolves once no call of the page waits for its answer, or at `deadline`.
function idleOrDeadline(backend, deadline) {
  let timer;
  const late = new Promise((done) => {
    timer = setTimeout(done, Math.max(0, deadline - Date.now()));
  });
  return Promise.race([backend.idle(), late]).finally(() => clearTimeout(timer));
}

// Opens the page in a fresh context. Options: `backend` (answers calls:
// handle(command, hasArgs, args)), `storage` (local storage before the first
// load), `viewport`, `clock` (false for the real clock), `javaScript`.
export async function openPage(suite, options = {}) {
  const context = await suite.browser.newContext({
    viewport: options.viewport ?? { width: 1100, height: 760 },
    timezoneId: 'UTC',
    locale: 'ru-RU',
    javaScriptEnabled: options.javaScript ?? true,
  });
  boundWaits(context);
  const errors = [];
  const errorWaiters = [];
  const backend = options.backend;
  if (backend) {
    await context.exposeBinding('__tervoxBackend', async (_source, command, hasArgs, args) => {
      try {
        return { ok: true, value: (await backend.handle(command, hasArgs, args)) ?? null };
      } catch (error) {
        return { ok: false, error: typeof error === 'string' ? error : String(error?.message ?? error) };
      }
    });
    await context.addInitScript(INIT_SCRIPT);
  }
  if (options.storage) await context.addInitScript(STORAGE_SCRIPT, options.storage);
  const page = await context.newPage();
  const addError = (text) => {
    errors.push(text);
    for (const waiter of [...errorWaiters]) waiter();
  };
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    // A resource that failed to load says which one only in its location.
    const where = message.location()?.url;
    addError(where ? `${message.text()} [${where}]` : message.text());
  });
  page.on('pageerror', (error) => addError(String(error)));
  if (options.clock !== false) {
    await page.clock.install({ time: T0 });
    await page.clock.pauseAt(T0 + 1000);
  }
  await page.goto(`${suite.url}/`);
  return {
    page,
    context,
    errors,
    backend,
    // Polls `predicate` in the page until it is truthy.
    async until(predicate, arg, what = String(predicate), timeout = HANG_LIMIT) {
      const deadline = Date.now() + timeout;
      for (;;) {
        const value = await page.evaluate(predicate, arg);
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await new Promise((done) => setTimeout(done, 15));
      }
    },
    // Resolves once every call the page has sent so far has reached the back
    // end: a call on its way is not yet in the back end's log.
    async delivered() {
      const sent = await page.evaluate(() => Number(sessionStorage.getItem('__tervoxSent') ?? 0));
      await backend.waitForCallCount(sent);
    },
    // Resolves once a console error or page error for which `match` holds
    // has arrived (at once when one came already).
    waitForError(match, what = String(match)) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = errors.find(match);
          if (found === undefined) return false;
          errorWaiters.splice(errorWaiters.indexOf(check), 1);
          clearTimeout(timer);
          resolve(found);
          return true;
        };
        const timer = setTimeout(() => {
          errorWaiters.splice(errorWaiters.indexOf(check), 1);
          reject(new Error(`no console error ${what}; errors: ${errors.join('\n')}`));
        }, HANG_LIMIT);
        errorWaiters.push(check);
        check();
      });
    },
    // Waits until no call of the page waits for its answer and the page has
    // taken the answers in (a few round trips through its event loop).
    async settle() {
      const deadline = Date.now() + HANG_LIMIT;
      for (let quiet = 0; quiet < 3; ) {
        if (Date.now() > deadline) throw new Error('the page kept calling');
        await page.evaluate(() => new Promise((done) => queueMicrotask(done)));
        quiet = backend && backend.pending > 0 ? 0 : quiet + 1;
        if (quiet === 0) await idleOrDeadline(backend, deadline);
      }
    },
    // Moves the page's clock on in steps of at most `step` ms, letting the
    // page settle after each, so that every poll due meanwhile runs in turn.
    // The steps run the page's clock controller (playwright-core's, pinned by
    // the lock file) directly: page.clock.runFor also adds an init script per
    // call, so that a reloaded page replays it, which made each step several
    // times dearer than the step itself. The whole advance is added once
    // instead, after its steps, as runFor would have added it.
    async advance(ms, step = 500) {
      for (let left = ms; left > 0; left -= step) {
        await page.evaluate((ticks) => globalThis.__pwClock.controller.runFor(ticks), Math.min(step, left));
        await this.settle();
      }
      // The time of the entry is this process's, as runFor's own: the page's
      // Date is the clock's, and reading it would replay the log too early.
      await context.addInitScript(([ticks, time]) => globalThis.__pwClock.controller.log('runFor', time, ticks), [ms, Date.now()]);
    },
    async screenshot(name) {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      const file = path.join(ARTIFACTS, `${name}.png`);
      await page.screenshot({ path: file, fullPage: false });
      return file;
    },
    // Fails on any console error or policy violation, then closes.
    async done() {
      try {
        assert.deepEqual(errors, [], 'console errors');
      } finally {
        await context.close();
      }
    },
  };
}

// A value the test hands out later: the answer of a call held back.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}
