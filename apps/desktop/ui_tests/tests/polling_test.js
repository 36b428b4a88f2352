// The status polls: 500 ms for the queue, never overlapping itself, 3000 ms
// for the backup, and the folder reloads they trigger.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { deferred, pageSuite, T0 } from '../lib/harness.js';
import { job, runtime } from '../lib/fake_backend.js';
import { openSignedIn } from '../lib/page_helpers.js';

const suite = pageSuite();

const RUNNING = runtime({ running: true, status: 'syncing', phase_status: 'syncing', current_job_id: 'alpha' });

test('a slow status answer holds the next poll back until it has arrived', async () => {
  const s = await openSignedIn(suite, { sync_jobs: [job({ id: 'alpha' })] });
  const held = deferred();
  s.backend.on('sync_runtime_status', () => held.promise);
  await s.page.clock.runFor(500);
  await s.backend.waitForCall('sync_runtime_status', 2);
  for (let i = 0; i < 6; i++) await s.page.clock.runFor(500);
  await s.delivered();
  assert.equal(s.backend.callsOf('sync_runtime_status').length, 2, 'no poll while one waits');
  held.resolve(runtime({}));
  await s.settle();
  assert.equal(s.backend.callsOf('sync_runtime_status').length, 2);
  s.backend.on('sync_runtime_status', runtime({}));
  await s.page.clock.runFor(500);
  await s.backend.waitForCall('sync_runtime_status', 3);
  await s.done();
});

test('polls run every 500 ms and 3000 ms while signed in', async () => {
  const s = await openSignedIn(suite, {});
  const polls = s.backend.callsOf('sync_runtime_status').length;
  const backupPolls = s.backend.callsOf('full_backup_status').length;
  await s.advance(6000);
  assert.equal(s.backend.callsOf('sync_runtime_status').length - polls, 12);
  assert.equal(s.backend.callsOf('full_backup_status').length - backupPolls, 2);
  // A quiet queue reloads no folders.
  assert.equal(s.backend.callsOf('sync_jobs').length, 1);
  assert.ok(s.backend.calls.every((call) => call.command !== 'sync_runtime_status' || !('args' in call)));
  await s.done();
});

test('a running queue reloads the folders about every 10 s and at once when it stops', async () => {
  const s = await openSignedIn(suite, { sync_jobs: [job({ id: 'alpha' })] });
  s.backend.on('sync_runtime_status', RUNNING);
  await s.advance(500);
  assert.equal(s.backend.callsOf('sync_jobs').length, 1, 'the list read at sign-in is fresh');
  await s.advance(9500);
  assert.equal(s.backend.callsOf('sync_jobs').length, 1, 'not before 10 s');
  await s.advance(500);
  assert.equal(s.backend.callsOf('sync_jobs').length, 2, 'the first poll past 10 s');
  await s.advance(5000);
  assert.equal(s.backend.callsOf('sync_jobs').length, 2);

  // The queue ends: the first poll that sees it reloads, the next ones do not.
  s.backend.on('sync_runtime_status', runtime({ status: 'completed', current_job_id: 'alpha', message: 'Очередь синхронизации завершена' }));
  await s.advance(500);
  assert.equal(s.backend.callsOf('sync_jobs').length, 3);
  await s.advance(2000);
  assert.equal(s.backend.callsOf('sync_jobs').length, 3);
  // A change of the current job while idle reloads too.
  s.backend.on('sync_runtime_status', runtime({ status: 'completed', current_job_id: null }));
  await s.advance(500);
  assert.equal(s.backend.callsOf('sync_jobs').length, 4);
  await s.done();
});

test('a failed poll changes nothing and the next poll runs', async () => {
  const s = await openSignedIn(suite, { sync_jobs: [job({ id: 'alpha' })] });
  s.backend.on('sync_runtime_status', RUNNING);
  await s.advance(500);
  const title = await s.page.locator('#queue-title').textContent();
  s.backend.on('sync_runtime_status', () => {
    throw 'Очередь недоступна';
  });
  await s.advance(1000);
  assert.equal(await s.page.locator('#queue-title').textContent(), title);
  s.backend.on('sync_runtime_status', runtime({}));
  await s.advance(500);
  assert.equal(await s.page.locator('#queue-title').textContent(), 'Очередь пуста');
  await s.done();
});

test('a reloaded page starts at the time the clock was moved on to, and polls on from there', async () => {
  const s = await openSignedIn(suite, {});
  const now = () => s.page.evaluate(() => Date.now());
  await s.advance(5000);
  await s.page.clock.runFor(700);
  await s.advance(2000, 1000);
  assert.equal(await now(), T0 + 8700);
  await s.page.reload();
  await s.backend.waitForCall('full_backup_status', 2);
  assert.equal(await now(), T0 + 8700);
  const polls = s.backend.callsOf('sync_runtime_status').length;
  await s.advance(1500);
  assert.equal(await now(), T0 + 10200);
  assert.equal(s.backend.callsOf('sync_runtime_status').length, polls + 3);
  await s.done();
});
