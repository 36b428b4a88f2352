// The activity log: repeat suppression, its cap of 160 entries across page
// loads, the text area left alone while it has the focus, and the states
// that the polls report again and again.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBackend, IDLE_BACKUP, job, runtime } from '../lib/fake_backend.js';
import { openPage, pageSuite } from '../lib/harness.js';
import { activityMessages, openSignedIn } from '../lib/page_helpers.js';

const suite = pageSuite();

function append(s, message, key) {
  return s.page.evaluate(
    async ([text, repeatKey]) => (await import('/main.js')).appendActivity(text, repeatKey ?? undefined),
    [message, key ?? null],
  );
}

test('an entry under a key used in the last minute is dropped; the keys are not kept across loads', async () => {
  const s = await openPage(suite, { backend: new FakeBackend() });
  await s.backend.waitForCall('session_status');
  const before = (await activityMessages(s)).length;
  await append(s, 'Первое');
  await append(s, 'Первое');
  await append(s, 'Другой текст', 'Первое');
  await append(s, 'Первое', 'другой ключ');
  await append(s, '');
  await s.page.clock.runFor(59999);
  await append(s, 'Первое');
  await s.page.clock.runFor(1);
  await append(s, 'Первое');
  assert.deepEqual((await activityMessages(s)).slice(before), ['Первое', 'Первое', 'Первое']);
  assert.match(
    await s.page.inputValue('#activity-log'),
    /16\.01\.2030, 09:00:01 {2}Первое\n16\.01\.2030, 09:00:01 {2}Первое\n16\.01\.2030, 09:01:01 {2}Первое$/,
  );
  await s.page.reload();
  await s.backend.waitForCall('session_status', 2);
  await append(s, 'Первое');
  assert.equal((await activityMessages(s)).at(-1), 'Первое');
  assert.equal((await activityMessages(s)).filter((m) => m === 'Первое').length, 4);
  await s.done();
});

test('the log keeps its last 160 entries across page loads', async () => {
  const stored = Array.from({ length: 200 }, (_, i) => ({ time: `t${i}`, message: `entry ${i}` }));
  const s = await openPage(suite, {
    backend: new FakeBackend(),
    storage: { 'tervox-drive-activity-v1': JSON.stringify(stored) },
  });
  await s.backend.waitForCall('session_status');
  await append(s, 'newest');
  // The page logs its empty queue at every load.
  let expected = [...stored.map((entry) => entry.message), 'Очередь пуста', 'newest'].slice(-160);
  assert.deepEqual(await activityMessages(s), expected);
  await s.page.reload();
  await s.backend.waitForCall('session_status', 2);
  await append(s, 'after reload');
  expected = [...expected, 'Очередь пуста', 'after reload'].slice(-160);
  assert.deepEqual(await activityMessages(s), expected);
  const shown = (await s.page.inputValue('#activity-log')).split('\n');
  assert.equal(shown.length, 160);
  assert.equal(shown[0], `t44  entry 44`);
  await s.done();
});

test('an unreadable stored log counts as empty', async () => {
  const s = await openPage(suite, { backend: new FakeBackend(), storage: { 'tervox-drive-activity-v1': '{not json' } });
  await s.backend.waitForCall('session_status');
  await append(s, 'fresh');
  assert.deepEqual(await activityMessages(s), ['Очередь пуста', 'fresh']);
  await s.done();
});

test('while the log has the focus new entries are stored but not drawn until it loses it', async () => {
  const s = await openSignedIn(suite, {});
  await s.page.focus('#activity-log');
  const shown = await s.page.inputValue('#activity-log');
  await append(s, 'while focused');
  assert.equal(await s.page.inputValue('#activity-log'), shown);
  assert.equal((await activityMessages(s)).at(-1), 'while focused');
  await s.page.focus('#folder-search');
  assert.match(await s.page.inputValue('#activity-log'), /while focused$/);
  await s.done();
});

test('a running queue phase is logged once a minute, every new error at once, a settled queue once', async () => {
  const s = await openSignedIn(suite, { sync_jobs: [job({ id: 'alpha' })] });
  const start = (await activityMessages(s)).length;
  const phase = runtime({ running: true, status: 'syncing', phase_status: 'syncing', current_job_id: 'alpha' });
  s.backend.on('sync_runtime_status', { ...phase, message: 'Передача файлов' });
  await s.advance(2000);
  s.backend.on('sync_runtime_status', { ...phase, message: 'Передача файлов: 3 из 9' });
  await s.advance(2000);
  s.backend.on('sync_runtime_status', { ...phase, message: 'Ошибка сети: соединение сброшено' });
  await s.advance(1000);
  s.backend.on('sync_runtime_status', { ...phase, message: 'Ошибка сети: время ожидания истекло' });
  await s.advance(1000);
  s.backend.on('sync_runtime_status', { ...phase, message: 'Передача файлов: 5 из 9' });
  await s.advance(56000);
  s.backend.on('sync_runtime_status', runtime({ status: 'completed', current_job_id: 'alpha', message: 'Очередь синхронизации завершена' }));
  // A settled queue is logged when it is reached, not again every minute.
  await s.advance(180000, 1000);
  assert.deepEqual((await activityMessages(s)).slice(start), [
    'Передача файлов',
    'Ошибка сети: соединение сброшено',
    'Ошибка сети: время ожидания истекло',
    'Передача файлов: 5 из 9',
    'Очередь синхронизации завершена',
  ]);
  await s.done();
});

test('a finished backup is logged once; a running one once a minute per task', async () => {
  const s = await openSignedIn(suite, {});
  const start = (await activityMessages(s)).length;
  const copying = { ...IDLE_BACKUP, running: true, status: 'copying', current_task: 'Фото', message: 'Копируем фото' };
  s.backend.on('full_backup_status', copying);
  await s.advance(6000);
  s.backend.on('full_backup_status', { ...copying, current_task: 'Данные', message: 'Копируем данные' });
  await s.advance(3000);
  s.backend.on('full_backup_status', { ...IDLE_BACKUP, status: 'completed', message: 'Полная копия готова', completed_files: 7 });
  await s.advance(240000, 3000);
  assert.deepEqual((await activityMessages(s)).slice(start), [
    'Полная копия: Копируем фото',
    'Полная копия: Копируем данные',
    'Полная копия: Полная копия готова',
  ]);
  await s.done();
});

test("a folder's last error is logged when it appears, not again at every reload", async () => {
  const failing = job({ id: 'alpha', root_name: 'Альфа', status: 'error', last_error: 'Диск недоступен' });
  const s = await openSignedIn(suite, { sync_jobs: [failing] });
  // A running queue reloads the folders every 10 s for three minutes.
  s.backend.on('sync_runtime_status', runtime({ running: true, status: 'syncing', current_job_id: 'other' }));
  await s.advance(180000, 1000);
  s.backend.on('sync_jobs', [{ ...failing, status: 'ready', last_error: null }]);
  await s.advance(11000, 1000);
  s.backend.on('sync_jobs', [failing]);
  await s.advance(11000, 1000);
  const errors = (await activityMessages(s)).filter((message) => message.startsWith('Ошибка «'));
  assert.deepEqual(errors, ['Ошибка «Альфа»: Диск недоступен', 'Ошибка «Альфа»: Диск недоступен']);
  assert.ok(s.backend.callsOf('sync_jobs').length >= 15, 'the folders were reloaded all along');
  await s.done();
});
