// The activity log and the states the polls report: a state reached again is
// logged again however soon it comes back, each run's end is logged even when
// no poll saw the run, and a folder's error that the queue has just reported
// is not logged a second time.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { IDLE_BACKUP, job, runtime } from '../lib/fake_backend.js';
import { pageSuite } from '../lib/harness.js';
import { activityMessages, openSignedIn } from '../lib/page_helpers.js';

const suite = pageSuite();

const DONE = runtime({ status: 'completed', current_job_id: 'alpha', message: 'Очередь синхронизации завершена' });
const SYNCING = runtime({ running: true, status: 'syncing', phase_status: 'syncing', current_job_id: 'alpha', message: 'Передача файлов' });
const ALPHA = job({ id: 'alpha', root_name: 'Альфа' });
const FAILED = { ...ALPHA, status: 'error', last_error: 'Диск недоступен' };
const COPIED = { ...IDLE_BACKUP, status: 'completed', message: 'Полная копия готова', completed_files: 3 };
const COPYING = { ...IDLE_BACKUP, running: true, status: 'copying', current_task: 'Данные', message: 'Копируем данные' };

// Each case: the answers that set a state, the ones that leave it, the
// entry it logs, and the poll step. The state comes back 20 s after it was
// first logged.
const RETURNS = [
  ['a second run end', 'sync_runtime_status', DONE, SYNCING, 'Очередь синхронизации завершена', 500],
  ['a folder error that clears', 'sync_jobs', [FAILED], [ALPHA], 'Ошибка «Альфа»: Диск недоступен', 500],
  ['a finished backup', 'full_backup_status', COPIED, COPYING, 'Полная копия: Полная копия готова', 3000],
];

for (const [name, command, state, other, entry, step] of RETURNS) {
  test(`${name} is logged again when it comes back within a minute`, async () => {
    const s = await openSignedIn(suite, { sync_jobs: [ALPHA] });
    // A running queue reloads the folders every 10 s.
    if (command === 'sync_jobs') s.backend.on('sync_runtime_status', runtime({ running: true, status: 'syncing', current_job_id: 'other' }));
    s.backend.on(command, state);
    await s.advance(10500, step);
    s.backend.on(command, other);
    await s.advance(10500, step);
    s.backend.on(command, state);
    await s.advance(10500, step);
    assert.deepEqual((await activityMessages(s)).filter((message) => message === entry), [entry, entry]);
    await s.done();
  });
}

test('the end of a run no poll saw running is logged', async () => {
  const s = await openSignedIn(suite, { sync_jobs: [ALPHA], sync_runtime_status: DONE, start_sync_sequence: null });
  await s.advance(1000);
  await s.page.locator('.job-row [data-action="start"]').click();
  await s.backend.waitForCall('start_sync_sequence');
  await s.settle();
  await s.advance(1000);
  const ends = (await activityMessages(s)).filter((message) => message === DONE.message);
  assert.equal(ends.length, 2);
  // Polls that read alike add nothing more.
  await s.advance(120000, 1000);
  assert.equal((await activityMessages(s)).filter((message) => message === DONE.message).length, 2);
  await s.done();
});

// The queue reports a folder's failure, then either ends or goes on to the
// next folder before the folder list is read again.
const AFTER_FAILURE = [
  ['ends', runtime({ status: 'error', message: 'Ошибка «Альфа»: Диск недоступен' })],
  ['goes on', { ...SYNCING, current_job_id: 'beta', message: 'Передача файлов «Бета»' }],
];

for (const [name, after] of AFTER_FAILURE) {
  test(`a folder's error that the queue reported is logged once when the queue ${name}`, async () => {
    const s = await openSignedIn(suite, { sync_jobs: [ALPHA, job({ id: 'beta', root_name: 'Бета' })] });
    s.backend.on('sync_runtime_status', SYNCING);
    await s.advance(500);
    s.backend.on('sync_runtime_status', { ...SYNCING, message: 'Ошибка «Альфа»: Диск недоступен' });
    await s.advance(500);
    s.backend.on('sync_runtime_status', after);
    s.backend.on('sync_jobs', [FAILED, job({ id: 'beta', root_name: 'Бета' })]);
    await s.advance(12000);
    const log = await activityMessages(s);
    assert.deepEqual(log.filter((message) => message.includes('Диск недоступен')), ['Ошибка «Альфа»: Диск недоступен']);
    await s.done();
  });
}
