// What each control sends, with its exact argument object, and what the page
// does with the answer or the failure.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fail, IDLE_BACKUP, job, runtime } from '../lib/fake_backend.js';
import { deferred, pageSuite } from '../lib/harness.js';
import { activityMessages, openSignedIn, row } from '../lib/page_helpers.js';

const suite = pageSuite();

const argsOf = (s, command) => s.backend.callsOf(command).map((call) => call.args);
const isOpen = (s, id) => s.page.locator(`#${id}`).evaluate((d) => d.open);
const RUNNING = runtime({ running: true, status: 'syncing', phase_status: 'syncing', current_job_id: 'alpha' });

test('adding a folder sends its request, provisions only a new job and closes the dialog', async () => {
  const s = await openSignedIn(suite, {
    choose_folder: '/home/anna/Проекты',
    add_job: (args) => ({ job_id: args.request.id, created: true }),
    provision_sync_job: null,
  });
  await s.page.click('#add-job');
  await s.page.click('#choose-folder');
  await s.backend.waitForCall('choose_folder');
  await s.settle();
  assert.equal(await s.page.inputValue('#job-form [name="local_path"]'), '/home/anna/Проекты');
  await s.page.selectOption('#job-form [name="mode"]', 'sync_versions');
  await s.page.selectOption('#job-form [name="encryption"]', 'plain');
  await s.page.click('#job-form [type="submit"]');
  await s.backend.waitForCall('provision_sync_job');
  await s.backend.waitForCall('sync_jobs', 2);
  await s.settle();
  const [request] = argsOf(s, 'add_job');
  assert.match(request.request.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(request, {
    request: { id: request.request.id, device_id: 'local-device', local_path: '/home/anna/Проекты', mode: 'sync_versions', encryption: 'plain' },
  });
  assert.deepEqual(argsOf(s, 'provision_sync_job'), [{ jobId: request.request.id }]);
  assert.equal(await isOpen(s, 'job-dialog'), false);
  assert.ok((await activityMessages(s)).includes('Папка подключена. Нажмите «Старт», чтобы безопасно сверить содержимое.'));
  // The form was reset to its defaults.
  assert.equal(await s.page.inputValue('#job-form [name="mode"]'), 'archive');

  // A folder already configured is not provisioned again.
  s.backend.on('add_job', { job_id: 'existing', created: false });
  await s.page.click('#add-job');
  await s.page.fill('#job-form [name="local_path"]', '/home/anna/Проекты');
  await s.page.click('#job-form [type="submit"]');
  await s.backend.waitForCall('add_job', 2);
  await s.settle();
  assert.equal(s.backend.callsOf('provision_sync_job').length, 1);
  assert.notEqual(argsOf(s, 'add_job')[1].request.id, request.request.id);
  await s.done();
});

test('a refused folder keeps the dialog open with the reason; a failed picker asks for the path', async () => {
  const s = await openSignedIn(suite, { choose_folder: fail('GTK недоступен'), add_job: fail('Папка не существует') });
  await s.page.click('#add-job');
  await s.page.click('#choose-folder');
  await s.backend.waitForCall('choose_folder');
  await s.settle();
  assert.equal(await s.page.locator('#job-error').textContent(), 'Не удалось открыть выбор папки. Введите путь вручную. GTK недоступен');
  assert.equal(await s.page.evaluate(() => document.activeElement.name), 'local_path');
  await s.page.fill('#job-form [name="local_path"]', '/nowhere');
  await s.page.click('#job-form [type="submit"]');
  await s.backend.waitForCall('add_job');
  await s.settle();
  assert.equal(await s.page.locator('#job-error').textContent(), 'Папка не существует');
  assert.equal(await isOpen(s, 'job-dialog'), true);
  assert.equal(s.backend.callsOf('provision_sync_job').length, 0);
  // Cancel closes and keeps what was typed.
  await s.page.click('#cancel-job');
  assert.equal(await isOpen(s, 'job-dialog'), false);
  assert.equal(await s.page.inputValue('#job-form [name="local_path"]'), '/nowhere');
  await s.done();
});

test('starting a folder sends it and the folders inside it, in folder-list order', async () => {
  const jobs = [
    job({ id: 'photos', root_name: 'Фото', local_path: '/data/Photos/' }),
    job({ id: 'old', root_name: 'Фото старые', local_path: '/data/Photos-old' }),
    job({ id: 'raw', root_name: 'Исходники', local_path: '/DATA/photos/raw' }),
    job({ id: 'win', root_name: 'Windows', local_path: '\\data\\photos\\2024\\' }),
    job({ id: 'same', root_name: 'Тот же путь', local_path: '/data/photos' }),
  ];
  const start = deferred();
  const s = await openSignedIn(suite, { sync_jobs: jobs, start_sync_sequence: () => start.promise });
  const button = row(s, 'photos').getByText('▶ Старт');
  await button.click();
  await s.backend.waitForCall('start_sync_sequence');
  assert.equal(await row(s, 'photos').locator('[data-action="start"]').textContent(), 'Запуск…');
  assert.equal(await row(s, 'photos').locator('[data-action="start"]').isDisabled(), true);
  // A click on the disabled button sends nothing more.
  await row(s, 'photos').locator('[data-action="start"]').dispatchEvent('click');
  start.reject('Folder settings are being updated');
  await s.settle();
  assert.deepEqual(argsOf(s, 'start_sync_sequence'), [{ jobId: 'photos', orderedJobIds: ['photos', 'raw', 'win'] }]);
  assert.ok((await activityMessages(s)).includes('Не удалось запустить синхронизацию: Folder settings are being updated'));
  assert.equal(await row(s, 'photos').locator('[data-action="start"]').textContent(), '▶ Старт');
  assert.equal(await row(s, 'photos').locator('[data-action="start"]').isEnabled(), true);

  s.backend.on('start_sync_sequence', null);
  await row(s, 'raw').getByText('▶ Старт').click();
  await s.backend.waitForCall('start_sync_sequence', 2);
  await s.settle();
  assert.deepEqual(argsOf(s, 'start_sync_sequence')[1], { jobId: 'raw', orderedJobIds: ['raw'] });
  // After a start the status is asked for at once.
  const commands = s.backend.commands();
  assert.equal(commands[commands.lastIndexOf('start_sync_sequence') + 1], 'sync_runtime_status');
  await s.done();
});

test('starting everything leaves out the folders that need a binding', async () => {
  const jobs = [
    job({ id: 'c', root_name: 'Ц', priority: 'low' }),
    job({ id: 'b', root_name: 'Б', status: 'needs_binding' }),
    job({ id: 'a', root_name: 'А' }),
    job({ id: 'h', root_name: 'Я', priority: 'high' }),
  ];
  const s = await openSignedIn(suite, { sync_jobs: jobs, start_sync_sequence: null });
  await s.page.click('#start-all');
  await s.backend.waitForCall('start_sync_sequence');
  assert.deepEqual(argsOf(s, 'start_sync_sequence'), [{ jobId: 'h', orderedJobIds: ['h', 'a', 'c'] }]);
  s.backend.on('start_sync_sequence', fail('Stop transfers first'));
  await s.page.click('#start-all');
  await s.backend.waitForCall('start_sync_sequence', 2);
  await s.settle();
  assert.ok((await activityMessages(s)).includes('Не удалось запустить все папки: Stop transfers first'));
  await s.done();

  const only = await openSignedIn(suite, { sync_jobs: [job({ id: 'b', status: 'needs_binding' })], start_sync_sequence: null });
  await only.page.click('#start-all');
  await only.settle();
  assert.equal(only.backend.callsOf('start_sync_sequence').length, 0);
  assert.ok(
    (await activityMessages(only)).includes('Сначала подтвердите сопоставление импортированных папок через «Папки сервера».'),
  );
  await only.done();
});

test('stop, pause and resume send the job and ask for the status', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: [job({ id: 'alpha' }), job({ id: 'beta' })],
    sync_runtime_status: { ...RUNNING, queued_job_ids: ['beta'] },
    stop_sync_job: null,
    pause_sync_job: fail('Queue unavailable'),
    resume_sync_job: null,
    stop_sync_sequence: null,
  });
  await s.advance(500);
  await row(s, 'beta').getByText('■ Стоп').click();
  await s.backend.waitForCall('stop_sync_job');
  await s.backend.waitForCall('sync_jobs', 2);
  assert.deepEqual(argsOf(s, 'stop_sync_job'), [{ jobId: 'beta' }]);
  await row(s, 'alpha').getByText('Ⅱ Пауза').click();
  await s.backend.waitForCall('pause_sync_job');
  await s.settle();
  assert.deepEqual(argsOf(s, 'pause_sync_job'), [{ jobId: 'alpha' }]);
  assert.ok((await activityMessages(s)).includes('Очередь недоступна'));
  assert.equal(await row(s, 'alpha').getByText('Ⅱ Пауза').isEnabled(), true);

  s.backend.on('sync_runtime_status', { ...RUNNING, paused: true, status: 'paused' });
  await s.advance(500);
  await row(s, 'alpha').getByText('▶ Продолжить').click();
  await s.backend.waitForCall('resume_sync_job');
  assert.deepEqual(argsOf(s, 'resume_sync_job'), [{ jobId: 'alpha' }]);

  await s.page.click('#stop-queue');
  await s.backend.waitForCall('stop_sync_sequence');
  await s.settle();
  assert.deepEqual(s.backend.callsOf('stop_sync_sequence'), [{ command: 'stop_sync_sequence' }]);
  assert.ok((await activityMessages(s)).includes('Останавливаем очередь; подтверждённые части сохраняются.'));
  s.backend.on('stop_sync_job', fail('Очередь недоступна'));
  await row(s, 'alpha').getByText('■ Стоп').click();
  await s.backend.waitForCall('stop_sync_job', 2);
  await s.settle();
  assert.ok((await activityMessages(s)).includes('Не удалось остановить синхронизацию: Очередь недоступна'));
  await s.done();
});

test('saving folder settings sends the mode only when it changed, then the priority', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: [job({ id: 'alpha', root_name: 'Альфа', local_path: '/srv/alpha', mode: 'Mirror', priority: 'low' })],
    set_job_mode: null,
    set_job_priority: null,
  });
  await row(s, 'alpha').locator('[data-action="settings"]').click();
  assert.equal(await isOpen(s, 'settings-dialog'), true);
  assert.equal(await s.page.inputValue('#settings-form [name="mode"]'), 'mirror');
  assert.equal(await s.page.inputValue('#settings-form [name="priority"]'), 'low');
  assert.equal(await s.page.locator('#settings-folder-name').textContent(), 'Альфа · /srv/alpha');
  // A change of priority alone: no mode is sent (it would restart the first comparison).
  await s.page.selectOption('#settings-form [name="priority"]', 'high');
  await s.page.click('#settings-form [type="submit"]');
  await s.backend.waitForCall('set_job_priority');
  await s.backend.waitForCall('sync_jobs', 2);
  await s.settle();
  assert.equal(s.backend.callsOf('set_job_mode').length, 0);
  assert.deepEqual(argsOf(s, 'set_job_priority'), [{ jobId: 'alpha', priority: 'high' }]);
  assert.equal(await isOpen(s, 'settings-dialog'), false);
  assert.ok((await activityMessages(s)).includes('Настройки папки сохранены.'));

  // A new mode goes first; a refusal stops there and is shown as received.
  s.backend.on('set_job_mode', fail('Stop transfers first'));
  await row(s, 'alpha').locator('[data-action="settings"]').click();
  await s.page.selectOption('#settings-form [name="mode"]', 'sync_versions');
  await s.page.click('#settings-form [type="submit"]');
  await s.backend.waitForCall('set_job_mode');
  await s.settle();
  assert.equal(await s.page.locator('#settings-error').textContent(), 'Stop transfers first');
  assert.equal(s.backend.callsOf('set_job_priority').length, 1);
  s.backend.on('set_job_mode', null);
  await s.page.click('#settings-form [type="submit"]');
  await s.backend.waitForCall('set_job_priority', 2);
  const calls = s.backend.calls.filter((call) => call.command.startsWith('set_job_')).slice(1);
  assert.deepEqual(calls, [
    { command: 'set_job_mode', args: { jobId: 'alpha', mode: 'sync_versions' } },
    { command: 'set_job_mode', args: { jobId: 'alpha', mode: 'sync_versions' } },
    { command: 'set_job_priority', args: { jobId: 'alpha', priority: 'low' } },
  ]);
  await s.done();
});

test('removing a folder asks first, refuses the running folder and shows guard texts translated', async () => {
  const jobs = [job({ id: 'alpha', root_name: 'Альфа' }), job({ id: 'beta', root_name: 'Бета' })];
  const s = await openSignedIn(suite, { sync_jobs: jobs, sync_runtime_status: RUNNING, delete_sync_job: fail('Stop transfers first') });
  await s.advance(500);
  const questions = [];
  let accept = false;
  s.page.on('dialog', (dialog) => {
    questions.push(dialog.message());
    if (accept) dialog.accept();
    else dialog.dismiss();
  });
  await row(s, 'alpha').locator('[data-action="settings"]').click();
  await s.page.click('#delete-job');
  assert.equal(await s.page.locator('#settings-error').textContent(), 'Сначала остановите синхронизацию этой папки.');
  assert.deepEqual(questions, []);
  await s.page.click('#cancel-settings');

  await row(s, 'beta').locator('[data-action="settings"]').click();
  await s.page.click('#delete-job');
  await s.settle();
  assert.deepEqual(questions, ['Удалить «Бета» из списка синхронизаций?\n\nФайлы на компьютере и сервере удалены не будут.']);
  assert.equal(s.backend.callsOf('delete_sync_job').length, 0);
  accept = true;
  await s.page.click('#delete-job');
  await s.backend.waitForCall('delete_sync_job');
  await s.settle();
  assert.equal(await s.page.locator('#settings-error').textContent(), 'Сначала остановите передачу.');
  s.backend.on('delete_sync_job', null);
  await s.page.click('#delete-job');
  await s.backend.waitForCall('delete_sync_job', 2);
  await s.backend.waitForCall('sync_jobs', 2);
  await s.settle();
  assert.deepEqual(argsOf(s, 'delete_sync_job'), [{ jobId: 'beta' }, { jobId: 'beta' }]);
  assert.equal(await isOpen(s, 'settings-dialog'), false);
  assert.ok((await activityMessages(s)).includes('Папка «Бета» удалена из списка синхронизаций. Файлы не удалялись.'));
  await s.done();
});

test('checking contents again is refused while the queue runs and otherwise asked for', async () => {
  const s = await openSignedIn(suite, { sync_jobs: [job({ id: 'alpha' })], sync_runtime_status: RUNNING, clear_content_index: null });
  await s.advance(500);
  const questions = [];
  s.page.on('dialog', (dialog) => {
    questions.push(dialog.message());
    dialog.accept();
  });
  await row(s, 'alpha').locator('[data-action="settings"]').click();
  await s.page.click('#verify-content');
  assert.equal(await s.page.locator('#settings-error').textContent(), 'Сначала остановите передачу.');
  assert.deepEqual(questions, []);
  s.backend.on('sync_runtime_status', runtime({}));
  await s.advance(500);
  await s.page.click('#verify-content');
  await s.backend.waitForCall('clear_content_index');
  await s.settle();
  assert.deepEqual(questions, ['Перечитать содержимое файлов при следующем запуске?']);
  assert.deepEqual(argsOf(s, 'clear_content_index'), [{ jobId: 'alpha' }]);
  assert.equal(await isOpen(s, 'settings-dialog'), false);
  assert.ok((await activityMessages(s)).includes('Проверка содержимого · Ожидает запуска'));
  await s.done();
});

test('the decisions dialog lists conflicts and deletions and sends each choice', async () => {
  const items = [
    { path: 'a/отчёт.docx', reason: 'Файл изменён на обеих сторонах', remote_copy: 'a/отчёт (сервер).docx', deletion_fingerprint: null },
    { path: 'b/old.txt', reason: 'Файл удалён на компьютере', remote_copy: null, deletion_fingerprint: 'fp-1' },
  ];
  const s = await openSignedIn(suite, {
    sync_jobs: [job({ id: 'alpha', mode: 'SyncVersions', status: 'conflict' })],
    sync_conflicts: items,
    resolve_sync_conflict: fail('Stop transfers first'),
    confirm_sync_deletion: null,
  });
  await row(s, 'alpha').getByText('Решения').click();
  await s.page.locator('#decisions-dialog[open]').waitFor();
  assert.deepEqual(argsOf(s, 'sync_conflicts'), [{ jobId: 'alpha' }]);
  const entries = await s.page.$$eval('#decisions-dialog .decision', (list) =>
    list.map((e) => [...e.querySelectorAll('button')].map((b) => b.textContent)),
  );
  assert.deepEqual(entries, [
    ['Оставить локальную', 'Принять серверную', 'Сохранить обе'],
    ['Разрешить удаление', 'Не удалять'],
  ]);
  await s.page.getByText('Сохранить обе').click();
  await s.backend.waitForCall('resolve_sync_conflict');
  await s.settle();
  assert.equal(await s.page.locator('#decisions-dialog .decisions-error').textContent(), 'Сначала остановите передачу.');
  assert.equal(await s.page.getByText('Сохранить обе').isEnabled(), true);
  s.backend.on('resolve_sync_conflict', null);
  await s.page.getByText('Принять серверную').click();
  await s.page.getByText('Не удалять').click();
  await s.backend.waitForCall('confirm_sync_deletion');
  await s.settle();
  assert.deepEqual(argsOf(s, 'resolve_sync_conflict'), [
    { jobId: 'alpha', path: 'a/отчёт.docx', choice: 'both' },
    { jobId: 'alpha', path: 'a/отчёт.docx', choice: 'remote' },
  ]);
  assert.deepEqual(argsOf(s, 'confirm_sync_deletion'), [{ jobId: 'alpha', path: 'b/old.txt', fingerprint: 'fp-1', approve: false }]);
  assert.deepEqual(
    await s.page.$$eval('#decisions-dialog .decision button', (buttons) => buttons.map((b) => b.disabled)),
    [true, true, true, true, true],
  );
  const log = await activityMessages(s);
  assert.ok(log.includes('Решение сохранено для «a/отчёт.docx». Нажмите Старт для применения.'));
  assert.ok(log.includes('Решение сохранено для «b/old.txt». Нажмите Старт для применения.'));
  await s.page.click('#decisions-dialog [data-close]');
  assert.equal(await isOpen(s, 'decisions-dialog'), false);

  s.backend.on('sync_conflicts', []);
  await row(s, 'alpha').getByText('Решения').click();
  await s.page.locator('#decisions-dialog[open]').waitFor();
  assert.equal(await s.page.locator('#decisions-dialog .decision-list').textContent(), 'Открытых конфликтов нет.');
  await s.page.click('#decisions-dialog [data-close]');
  s.backend.on('sync_conflicts', fail('Локальная база занята'));
  await row(s, 'alpha').getByText('Решения').click();
  await s.backend.waitForCall('sync_conflicts', 3);
  await s.settle();
  assert.equal(await isOpen(s, 'decisions-dialog'), false);
  assert.ok((await activityMessages(s)).includes('Не удалось открыть конфликты: Локальная база занята'));
  await s.done();
});

test('the 30 s timer starts the ticked two-way folders only when nothing else is going on', async () => {
  const jobs = [
    job({ id: 'tw1', root_name: 'Б', mode: 'SyncVersions' }),
    job({ id: 'arch', root_name: 'А', mode: 'Archive' }),
    job({ id: 'tw2', root_name: 'В', mode: 'SyncVersions', status: 'needs_binding' }),
    job({ id: 'tw3', root_name: 'Г', mode: 'SyncVersions' }),
    job({ id: 'tw4', root_name: 'Д', mode: 'SyncVersions' }),
  ];
  const s = await openSignedIn(
    suite,
    { sync_jobs: jobs, start_sync_sequence: null, sync_conflicts: [] },
    { storage: { 'tervox-sync-auto-jobs-v1': '["arch","tw2","tw3","tw1"]' } },
  );
  assert.equal(await row(s, 'tw4').locator('[data-action="auto"]').isChecked(), false);
  await row(s, 'tw4').locator('[data-action="auto"]').check();
  assert.deepEqual(JSON.parse(await s.page.evaluate(() => localStorage.getItem('tervox-sync-auto-jobs-v1'))), [
    'arch',
    'tw2',
    'tw3',
    'tw1',
    'tw4',
  ]);
  await row(s, 'tw3').locator('[data-action="auto"]').uncheck();
  // The first firing comes 30 s after the page loaded.
  await s.advance(29000, 1000);
  assert.equal(s.backend.callsOf('start_sync_sequence').length, 0);
  await s.advance(1000);
  assert.deepEqual(argsOf(s, 'start_sync_sequence'), [{ jobId: 'tw1', orderedJobIds: ['tw1', 'tw4'] }]);

  // Not while the decisions dialog is open, a backup runs or the queue runs.
  await row(s, 'tw1').getByText('Решения').click();
  await s.page.locator('#decisions-dialog[open]').waitFor();
  await s.advance(30000, 1000);
  await s.page.click('#decisions-dialog [data-close]');
  s.backend.on('full_backup_status', { ...IDLE_BACKUP, running: true, status: 'copying' });
  await s.advance(30000, 1000);
  s.backend.on('full_backup_status', IDLE_BACKUP);
  s.backend.on('sync_runtime_status', runtime({ running: true, status: 'syncing', current_job_id: 'tw1' }));
  await s.advance(30000, 1000);
  assert.equal(s.backend.callsOf('start_sync_sequence').length, 1);
  s.backend.on('sync_runtime_status', runtime({}));
  s.backend.on('start_sync_sequence', fail('Folder settings are being updated'));
  await s.advance(30000, 1000);
  assert.equal(s.backend.callsOf('start_sync_sequence').length, 2);
  assert.ok((await activityMessages(s)).includes('Автосинхронизация: Folder settings are being updated'));
  await s.done();
});

test('the full backup dialog sends the chosen folder and parts; the card stops a running copy', async () => {
  const s = await openSignedIn(suite, {
    choose_backup_folder: '/media/usb',
    start_full_backup: fail('Выберите диск для полной копии'),
    stop_full_backup: null,
    full_backup_status: { ...IDLE_BACKUP, running: true, status: 'copying', message: 'Копируем фото' },
  });
  await s.page.click('#full-backup');
  // The target is filled only by the picker; an empty one reaches the back end.
  assert.equal(await s.page.locator('#backup-form [name="target_path"]').isEditable(), false);
  await s.page.click('#backup-form [type="submit"]');
  await s.backend.waitForCall('start_full_backup');
  await s.settle();
  assert.equal(await s.page.locator('#backup-error').textContent(), 'Выберите диск для полной копии');
  assert.equal(await isOpen(s, 'backup-dialog'), true);
  await s.page.click('#choose-backup-folder');
  await s.backend.waitForCall('choose_backup_folder');
  await s.settle();
  await s.page.uncheck('#backup-form [name="include_photos"]');
  await s.page.check('#backup-form [name="encrypted_containers"]');
  s.backend.on('start_full_backup', { target_path: '/media/usb/TERVOX Full Backup/1' });
  await s.page.click('#backup-form [type="submit"]');
  await s.backend.waitForCall('start_full_backup', 2);
  await s.settle();
  assert.deepEqual(argsOf(s, 'start_full_backup'), [
    { request: { target_path: '', include_photos: true, include_data: true, encrypted_containers: false } },
    { request: { target_path: '/media/usb', include_photos: false, include_data: true, encrypted_containers: true } },
  ]);
  assert.equal(await isOpen(s, 'backup-dialog'), false);
  await s.page.click('#stop-full-backup');
  await s.backend.waitForCall('stop_full_backup');
  await s.settle();
  assert.equal(
    await s.page.locator('#backup-message').textContent(),
    'Останавливаем копирование. Неполный файл не будет отмечен готовым.',
  );
  await s.done();
});

test('the update button reports the newest version, a staged update or the failure', async () => {
  const s = await openSignedIn(suite, {
    download_update: { status: 'current', version: '0.7.7', message: 'Установлена последняя версия 0.7.7' },
  });
  const button = s.page.locator('#download-update');
  await button.click();
  await s.backend.waitForCall('download_update');
  await s.settle();
  assert.equal(await button.textContent(), 'Последняя версия ✓');
  assert.equal(await button.isEnabled(), true);
  assert.ok((await activityMessages(s)).includes('Установлена последняя версия 0.7.7'));
  s.backend.on('download_update', fail('Подпись обновления не прошла проверку'));
  await button.click();
  await s.backend.waitForCall('download_update', 2);
  await s.settle();
  assert.equal(await button.textContent(), 'Обновить ↓');
  assert.equal(await button.isEnabled(), true);
  assert.ok((await activityMessages(s)).includes('Обновление: Подпись обновления не прошла проверку'));
  const held = deferred();
  s.backend.on('download_update', () => held.promise);
  await button.click();
  await s.backend.waitForCall('download_update', 3);
  assert.equal(await button.textContent(), 'Проверка обновления…');
  assert.equal(await button.isDisabled(), true);
  held.resolve({ status: 'pending', version: '0.8.0', message: 'Обновление 0.8.0 будет установлено после синхронизации' });
  await s.settle();
  assert.equal(await button.textContent(), 'Ожидает перезапуска');
  assert.equal(await button.isDisabled(), true);
  await s.done();
});

test('copying the log puts its text on the clipboard, or selects it for the copy command', async () => {
  const s = await openSignedIn(suite, {});
  await s.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const text = await s.page.inputValue('#activity-log');
  await s.page.click('#copy-log');
  await s.until(() => JSON.parse(localStorage.getItem('tervox-drive-activity-v1')).at(-1).message === 'Журнал скопирован в буфер обмена.');
  assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), text);
  await s.page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
  });
  const count = (await activityMessages(s)).length;
  await s.page.click('#copy-log');
  await s.until(() => document.activeElement.id === 'activity-log');
  const selected = await s.page.evaluate(() => {
    const log = document.getElementById('activity-log');
    return [log.selectionStart, log.selectionEnd, log.value.length];
  });
  assert.equal(selected[0], 0);
  assert.equal(selected[1], selected[2]);
  assert.equal((await activityMessages(s)).length, count);
  await s.done();
});
