// A page left open with nothing changing writes nothing to its document: the
// polls answer as before and no element of the queue card or the folder
// table is touched. A hidden window draws nothing at all, and draws what it
// missed once it is shown. The hidden sign-in screen keeps no focused field,
// whose caret the web view would blink for ever.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBackend, job, runtime } from '../lib/fake_backend.js';
import { BUSY_ACCOUNT } from '../lib/fixtures.js';
import { openPage, pageSuite } from '../lib/harness.js';
import { openSignedIn } from '../lib/page_helpers.js';

const suite = pageSuite();

const FOLDERS = Array.from({ length: 200 }, (_, i) =>
  job({ id: `f${i}`, root_name: `Папка ${i}`, status: ['ready', 'error', 'idle', 'paused_needs_review'][i % 4], last_error: i % 4 === 1 ? 'Диск недоступен' : null }),
);

// Counts the document's changes by where they happen, from now on.
function watchMutations(s) {
  return s.page.evaluate(() => {
    const counts = { queue: 0, table: 0, all: 0 };
    globalThis.__mutations = counts;
    new MutationObserver((records) => {
      for (const record of records) {
        const target = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
        counts.all += 1;
        if (target?.closest('#queue-card')) counts.queue += 1;
        if (target?.closest('#job-list')) counts.table += 1;
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

const mutations = (s) => s.page.evaluate(() => ({ ...globalThis.__mutations }));

const QUIET = [
  ['an idle queue', runtime({})],
  ['a queue waiting for its connection', runtime({ running: true, status: 'waiting_connection', phase_status: 'syncing', current_job_id: 'f0', message: 'Ожидание связи', queued_job_ids: ['f4'] })],
  ['a running queue that does not move', { ...BUSY_ACCOUNT.sync_runtime_status, current_job_id: 'f8' }],
];

for (const [name, status] of QUIET) {
  test(`30 s of polls over ${name} and 200 folders write nothing`, async () => {
    const s = await openSignedIn(suite, { sync_jobs: FOLDERS, sync_runtime_status: status, full_backup_status: BUSY_ACCOUNT.full_backup_status });
    await s.advance(3000);
    await watchMutations(s);
    const polls = s.backend.callsOf('sync_runtime_status').length;
    await s.advance(30000);
    assert.ok(s.backend.callsOf('sync_runtime_status').length >= polls + 60, 'the page kept polling');
    assert.deepEqual(await mutations(s), { queue: 0, table: 0, all: 0 });
    await s.done();
  });
}

test('a hidden window draws nothing and catches up once shown', async () => {
  const s = await openSignedIn(suite, { sync_jobs: FOLDERS.slice(0, 3) });
  await s.advance(1000);
  const setHidden = (hidden) =>
    s.page.evaluate((value) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (value ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
  await setHidden(true);
  const log = await s.page.inputValue('#activity-log');
  await watchMutations(s);
  s.backend.on('sync_runtime_status', runtime({ running: true, status: 'syncing', phase_status: 'syncing', current_job_id: 'f1', message: 'Передача файлов' }));
  s.backend.on('full_backup_status', BUSY_ACCOUNT.full_backup_status);
  await s.advance(12000);
  assert.deepEqual(await mutations(s), { queue: 0, table: 0, all: 0 });
  assert.equal(await s.page.inputValue('#activity-log'), log, 'a hidden window leaves the log as it was');
  await setHidden(false);
  await s.settle();
  assert.match(await s.page.inputValue('#activity-log'), /Передача файлов\n.*Полная копия: Копирование данных$/);
  assert.equal(await s.page.locator('#queue-title').textContent(), '/home/user/f1');
  assert.equal(await s.page.locator('.job-row[data-job-id="f1"] .badge').textContent(), 'Синхронизация');
  assert.equal(await s.page.locator('#full-backup-card').isVisible(), true);
  await s.done();
});

// Chromium drops a hidden field's caret by itself; WebKit keeps it blinking
// unless the field lost the focus while its screen was still shown. So the
// page's field must lose the focus first: this records whether it did.
const watchFocusLeaving = (s) =>
  s.page.evaluate(() => {
    const screen = document.getElementById('auth-screen');
    globalThis.__focusLeft = 'never';
    screen.addEventListener('focusout', () => {
      globalThis.__focusLeft = screen.hidden ? 'after the screen was hidden' : 'while the screen was shown';
    });
  });

const SIGN_INS = [
  [
    'a saved session restored after the e-mail field took the focus',
    async () => {
      let answer;
      const session = new Promise((resolve) => {
        answer = resolve;
      });
      const backend = new FakeBackend({ session_status: () => session });
      const s = await openPage(suite, { backend });
      await s.until(() => document.activeElement?.id === 'email');
      await watchFocusLeaving(s);
      answer({ signed_in: true, email: 'anna@example.test' });
      return { s, backend };
    },
  ],
  [
    'a sign-in sent with Enter from the password field',
    async () => {
      const backend = new FakeBackend({
        login: { signed_in: true, email: 'anna@example.test', requires_2fa: false, methods: [] },
      });
      const s = await openPage(suite, { backend });
      await backend.waitForCall('session_status');
      await s.settle();
      await s.page.fill('#email', 'anna@example.test');
      await s.page.fill('#login-password', 'correct horse');
      await watchFocusLeaving(s);
      await s.page.press('#login-password', 'Enter');
      return { s, backend };
    },
  ],
];

for (const [name, signIn] of SIGN_INS) {
  test(`after ${name} the sign-in screen's field loses the focus before the screen hides`, async () => {
    const { s, backend } = await signIn();
    await backend.waitForCall('full_backup_status');
    await s.settle();
    assert.equal(await s.page.locator('#auth-screen').isVisible(), false);
    assert.equal(await s.page.evaluate(() => globalThis.__focusLeft), 'while the screen was shown');
    assert.equal(await s.page.evaluate(() => document.getElementById('auth-screen').contains(document.activeElement)), false);
    await s.done();
  });
}
