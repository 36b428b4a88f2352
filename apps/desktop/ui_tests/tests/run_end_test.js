// A run the page started ends between two polls: the queue's answers before
// and after it read alike (another folder still waits for a decision), and
// the status answer in flight when the run was started arrives after it. The
// page still learns that the run ended: the folders are read again and the
// row's start button is back.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { job, runtime } from '../lib/fake_backend.js';
import { deferred, pageSuite } from '../lib/harness.js';
import { openSignedIn, row } from '../lib/page_helpers.js';

const suite = pageSuite();

const WAITING = runtime({ status: 'conflict', message: 'Требуется решение: «Бета»', current_job_id: null });

const CASES = [
  ['the run failed', { status: 'error', last_error: 'Диск недоступен' }, 'Ошибка синхронизации'],
  ['the run succeeded', {}, 'Готово'],
];

for (const [name, outcome, badge] of CASES) {
  test(`${name} between two polls`, async () => {
    const alpha = job({ id: 'alpha', root_name: 'Альфа' });
    const s = await openSignedIn(suite, {
      sync_jobs: [alpha, job({ id: 'beta', root_name: 'Бета', mode: 'SyncVersions', status: 'conflict' })],
      sync_runtime_status: WAITING,
      start_sync_sequence: null,
    });
    // A status answer is on its way while the run is started, and comes
    // back with the queue as it was before.
    const held = deferred();
    s.backend.on('sync_runtime_status', () => held.promise);
    const polls = s.backend.callsOf('sync_runtime_status').length;
    await s.page.evaluate(() => globalThis.__pwClock.controller.runFor(500));
    await s.backend.waitForCall('sync_runtime_status', polls + 1);
    await row(s, 'alpha').getByText('▶ Старт').click();
    await s.backend.waitForCall('start_sync_sequence');
    assert.equal(await row(s, 'alpha').locator('[data-action="start"]').textContent(), 'Запуск…');
    s.backend.on('sync_jobs', [{ ...alpha, ...outcome }, s.backend.answers.sync_jobs[1]]);
    s.backend.on('sync_runtime_status', WAITING);
    held.resolve(WAITING);
    await s.settle();
    const reads = s.backend.callsOf('sync_jobs').length;
    // The next poll, sent after the start, finds no queue running.
    await s.advance(500);
    assert.equal(s.backend.callsOf('sync_jobs').length, reads + 1, 'the folders are read once the run has ended');
    const start = row(s, 'alpha').locator('[data-action="start"]');
    assert.equal(await start.textContent(), '▶ Старт');
    assert.equal(await start.isDisabled(), false);
    assert.equal(await row(s, 'alpha').locator('.badge').textContent(), badge);
    // Later polls that read alike change nothing more.
    await s.advance(2000);
    assert.equal(s.backend.callsOf('sync_jobs').length, reads + 1);
    await s.done();
  });
}
