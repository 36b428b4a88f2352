// The server-folder list, attaching a server folder to a local one, and the
// import of the previous version's folder list.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fail, job, runtime } from '../lib/fake_backend.js';
import { deferred, pageSuite } from '../lib/harness.js';
import { activityMessages, openSignedIn } from '../lib/page_helpers.js';

const suite = pageSuite();

const isOpen = (s, id) => s.page.locator(`#${id}`).evaluate((d) => d.open);
const argsOf = (s, command) => s.backend.callsOf(command).map((call) => call.args);

const ROOTS = [
  { id: 'r-docs', name: 'Документы', mode: 'sync', device_count: 2, current_device_bound: true, last_sync_at: null },
  { id: 'r-new', name: 'Новая', mode: 'archive', device_count: 0, current_device_bound: false, last_sync_at: null },
  { id: 'r-import', name: 'Импорт', mode: 'mirror', device_count: 1, current_device_bound: false, last_sync_at: null },
  { id: 'shared-42', name: 'Общий проект', mode: 'backup', device_count: 5, current_device_bound: false, last_sync_at: null },
  { id: 'r-odd', name: 'Странная', mode: 'future-mode', device_count: 1, current_device_bound: false, last_sync_at: null },
];
const JOBS = [
  job({ id: 'docs', root_name: 'Документы', local_path: '/home/anna/Документы', remote_root_id: 'r-docs', encryption: 'Plain' }),
  job({ id: 'imp', root_name: 'Импорт', local_path: '/home/anna/Импорт', remote_root_id: 'r-import', status: 'needs_binding' }),
];

function cards(s) {
  return s.page.$$eval('#remote-roots .root-card', (list) =>
    list.map((card) => [...card.querySelectorAll('strong, span:not(.root-icon), small, button')].map((e) => e.textContent)),
  );
}

test('the list shows every server folder with its binding here', async () => {
  const s = await openSignedIn(suite, { sync_jobs: JOBS, remote_roots: ROOTS });
  await s.page.click('#server-folders');
  await s.backend.waitForCall('remote_roots');
  await s.settle();
  assert.equal(await isOpen(s, 'server-dialog'), true);
  assert.deepEqual(s.backend.callsOf('remote_roots'), [{ command: 'remote_roots' }]);
  assert.deepEqual(await cards(s), [
    ['Документы', 'Синхронизация + версии · 2 устройств', '/home/anna/Документы', 'Подключена'],
    ['Новая', 'Архив · 0 устройств', 'Не подключена', 'Сопоставить'],
    ['Импорт', 'Зеркало · 1 устройств', '/home/anna/Импорт', 'Подтвердить связь'],
    ['Общая · Общий проект', 'Полный backup · 5 устройств', 'Не подключена', 'Сопоставить'],
    ['Странная', 'future-mode · 1 устройств', 'Не подключена', 'Сопоставить'],
  ]);
  await s.page.click('#close-server-folders');
  assert.equal(await isOpen(s, 'server-dialog'), false);
  s.backend.on('remote_roots', []);
  await s.page.click('#server-folders');
  await s.backend.waitForCall('remote_roots', 2);
  await s.settle();
  assert.equal(await s.page.locator('#remote-roots').textContent(), 'На сервере пока нет папок.');
  await s.done();
});

test('one load at a time; a dialog closed meanwhile drops the late answer; a failure offers a retry', async () => {
  const held = deferred();
  const s = await openSignedIn(suite, { sync_jobs: JOBS, remote_roots: () => held.promise });
  await s.page.click('#server-folders');
  await s.backend.waitForCall('remote_roots');
  assert.equal(await s.page.locator('#remote-roots').textContent(), 'Загрузка серверных папок…');
  assert.equal(await s.page.locator('#server-folders').isDisabled(), true);
  await s.page.locator('#server-folders').dispatchEvent('click');
  await s.page.keyboard.press('Escape');
  assert.equal(await isOpen(s, 'server-dialog'), false);
  assert.equal(await s.page.locator('#server-folders').isEnabled(), true);
  held.resolve(ROOTS);
  await s.settle();
  assert.equal(s.backend.callsOf('remote_roots').length, 1);
  assert.equal(await s.page.locator('#remote-roots').textContent(), 'Загрузка серверных папок…');

  s.backend.on('remote_roots', fail('Сервер недоступен'));
  await s.page.click('#server-folders');
  await s.backend.waitForCall('remote_roots', 2);
  await s.settle();
  assert.equal(await s.page.locator('#server-folders-error').textContent(), 'Не удалось получить папки. Сервер недоступен');
  assert.equal(await s.page.locator('#retry-server-folders').isVisible(), true);
  assert.equal(await s.page.locator('#remote-roots').textContent(), '');
  assert.ok((await activityMessages(s)).includes('Не удалось получить серверные папки: Сервер недоступен'));
  s.backend.on('remote_roots', { items: ROOTS });
  await s.page.click('#retry-server-folders');
  await s.backend.waitForCall('remote_roots', 3);
  await s.settle();
  assert.equal(
    await s.page.locator('#server-folders-error').textContent(),
    'Не удалось получить папки. Сервер вернул список папок в неизвестном формате',
  );
  s.backend.on('remote_roots', ROOTS);
  await s.page.click('#retry-server-folders');
  await s.backend.waitForCall('remote_roots', 4);
  await s.settle();
  assert.equal(await s.page.locator('#server-folders-error').textContent(), '');
  assert.equal(await s.page.locator('#retry-server-folders').isVisible(), false);
  assert.equal((await cards(s)).length, 5);
  await s.done();
});

test('attaching opens with what is known, needs an explicit storage area and sends a trimmed path', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: JOBS,
    remote_roots: ROOTS,
    choose_folder: '/home/anna/Новая',
    attach_remote_root: fail('Папка уже подключена к другой серверной папке'),
  });
  await s.page.click('#server-folders');
  await s.backend.waitForCall('remote_roots');
  await s.settle();
  const form = s.page.locator('#attach-form');
  // A folder bound but needing a binding: its path and storage are filled in.
  await s.page.locator('.root-card').nth(2).getByRole('button').click();
  assert.equal(await isOpen(s, 'attach-dialog'), true);
  assert.equal(await s.page.locator('#attach-root-name').textContent(), 'Импорт · Зеркало');
  assert.equal(await form.locator('[name="local_path"]').inputValue(), '/home/anna/Импорт');
  assert.equal(await form.locator('[name="encryption"]').inputValue(), 'encrypted');
  await s.page.click('#cancel-attach');

  // An unbound folder: the storage area must be chosen and the box ticked.
  await s.page.locator('.root-card').nth(1).getByRole('button').click();
  assert.equal(await form.locator('[name="local_path"]').inputValue(), '');
  assert.equal(await form.locator('[name="encryption"]').inputValue(), '');
  await s.page.click('#choose-attach-folder');
  await s.backend.waitForCall('choose_folder');
  await s.settle();
  assert.equal(await form.locator('[name="local_path"]').inputValue(), '/home/anna/Новая');
  await form.locator('[name="local_path"]').fill('  /home/anna/Новая  ');
  const valid = () => form.evaluate((f) => f.checkValidity());
  assert.equal(await valid(), false);
  await form.locator('[name="encryption"]').selectOption('plain');
  assert.equal(await valid(), false);
  await form.locator('[name="confirmed"]').check();
  assert.equal(await valid(), true);
  await form.locator('[type="submit"]').click();
  await s.backend.waitForCall('attach_remote_root');
  await s.settle();
  assert.equal(await s.page.locator('#attach-error').textContent(), 'Папка уже подключена к другой серверной папке');
  assert.equal(await form.locator('[type="submit"]').isEnabled(), true);

  s.backend.on('attach_remote_root', 'job-new');
  await form.locator('[type="submit"]').click();
  await s.backend.waitForCall('remote_roots', 2);
  await s.settle();
  assert.deepEqual(argsOf(s, 'attach_remote_root'), [
    { request: { root_id: 'r-new', local_path: '/home/anna/Новая', encryption: 'plain' } },
    { request: { root_id: 'r-new', local_path: '/home/anna/Новая', encryption: 'plain' } },
  ]);
  // The folders are reloaded first, then the server list, in the dialog left open.
  const order = s.backend.commands().slice(s.backend.commands().lastIndexOf('attach_remote_root'));
  assert.deepEqual(order.filter((c) => c === 'sync_jobs' || c === 'remote_roots'), ['sync_jobs', 'remote_roots']);
  assert.equal(await isOpen(s, 'attach-dialog'), false);
  assert.equal(await isOpen(s, 'server-dialog'), true);
  assert.ok((await activityMessages(s)).includes('Сопоставление сохранено. Передача файлов не запускалась.'));
  await s.done();
});

test('a shared folder is always attached plain; nothing opens while the queue runs', async () => {
  const s = await openSignedIn(suite, { sync_jobs: JOBS, remote_roots: ROOTS, attach_remote_root: 'job-shared', choose_folder: fail('no dialog') });
  await s.page.click('#server-folders');
  await s.backend.waitForCall('remote_roots');
  await s.settle();
  await s.page.locator('.root-card').nth(3).getByRole('button').click();
  const encryption = s.page.locator('#attach-form [name="encryption"]');
  assert.equal(await encryption.isDisabled(), true);
  assert.equal(await encryption.inputValue(), 'plain');
  await s.page.click('#choose-attach-folder');
  await s.backend.waitForCall('choose_folder');
  await s.settle();
  assert.equal(await s.page.locator('#attach-error').textContent(), 'Не удалось открыть выбор папки. Введите путь вручную. no dialog');
  // Whatever the disabled select shows, the request says plain.
  await encryption.evaluate((select) => {
    select.value = 'encrypted';
  });
  await s.page.fill('#attach-form [name="local_path"]', '/home/anna/Проект');
  await s.page.check('#attach-form [name="confirmed"]');
  await s.page.click('#attach-form [type="submit"]');
  await s.backend.waitForCall('attach_remote_root');
  assert.deepEqual(argsOf(s, 'attach_remote_root'), [{ request: { root_id: 'shared-42', local_path: '/home/anna/Проект', encryption: 'plain' } }]);
  await s.backend.waitForCall('remote_roots', 2);
  await s.settle();

  s.backend.on('sync_runtime_status', runtime({ running: true, status: 'syncing', current_job_id: 'docs' }));
  await s.advance(500);
  await s.page.locator('.root-card').nth(1).getByRole('button').click();
  assert.equal(await isOpen(s, 'attach-dialog'), false);
  assert.equal(await s.page.locator('#server-folders-error').textContent(), 'Сначала остановите очередь синхронизации.');
  await s.done();
});

const PREVIEW = {
  source_path: '/home/anna/.local/share/com.tervox.drive/drive.sqlite',
  fingerprint: 'a'.repeat(64),
  folders: [
    { id: 'p1', local_path: '/home/anna/Старое', remote_root_id: 'r1', root_name: 'Старое', mode: 'sync_versions', encryption: 'plain', priority: 'high' },
    { id: 'p2', local_path: '/home/anna/Фото', remote_root_id: null, root_name: 'Фото', mode: 'archive', encryption: 'encrypted', priority: 'medium' },
    { id: 'p3', local_path: '/home/anna/Копия', remote_root_id: 'r3', root_name: 'Копия', mode: 'full_backup', encryption: 'encrypted', priority: 'urgent' },
  ],
};

test('the previous version: a preview, the ticked folders in list order, and the result', async () => {
  const held = deferred();
  const s = await openSignedIn(suite, {
    remote_roots: ROOTS,
    preview_profile_folders: () => held.promise,
    import_profile_folders: fail('Список папок прежней версии изменился; откройте его снова'),
  });
  await s.page.click('#server-folders');
  await s.backend.waitForCall('remote_roots');
  await s.page.click('#import-profile');
  await s.backend.waitForCall('preview_profile_folders');
  assert.equal(await isOpen(s, 'server-dialog'), false);
  assert.equal(await isOpen(s, 'profile-dialog'), true);
  assert.equal(await s.page.locator('#profile-folders').textContent(), 'Чтение списка папок прежней версии…');
  assert.equal(await s.page.locator('#choose-profile').isDisabled(), true);
  held.resolve(PREVIEW);
  await s.settle();
  assert.deepEqual(argsOf(s, 'preview_profile_folders'), [{ sourcePath: null }]);
  assert.equal(await s.page.locator('#profile-source').textContent(), `Только чтение: ${PREVIEW.source_path}`);
  assert.deepEqual(
    await s.page.$$eval('.profile-folder', (list) => list.map((f) => [f.querySelector('input').checked, f.innerText.replace(/\n+/g, ' | ')])),
    [
      [false, 'Старое | /home/anna/Старое | Синхронизация + версии · Без шифрования · приоритет: высокий'],
      [false, 'Фото | /home/anna/Фото | Архив · Зашифровано · приоритет: средний'],
      [false, 'Копия | /home/anna/Копия | Полный backup · Зашифровано · приоритет: urgent'],
    ],
  );
  const apply = s.page.locator('#apply-profile-import');
  assert.equal(await apply.isDisabled(), true);
  await s.page.locator('.profile-folder input').nth(2).check();
  assert.equal(await apply.isEnabled(), true);
  await s.page.locator('.profile-folder input').nth(2).uncheck();
  assert.equal(await apply.isDisabled(), true);
  await s.page.locator('.profile-folder input').nth(2).check();
  await s.page.locator('.profile-folder input').nth(0).check();
  await apply.click();
  await s.backend.waitForCall('import_profile_folders');
  await s.settle();
  assert.equal(await s.page.locator('#profile-error').textContent(), 'Список папок прежней версии изменился; откройте его снова');
  assert.equal(await apply.isEnabled(), true);
  s.backend.on('import_profile_folders', { imported: 1, skipped: 1 });
  await apply.click();
  await s.backend.waitForCall('import_profile_folders', 2);
  await s.backend.waitForCall('sync_jobs', 2);
  await s.settle();
  assert.deepEqual(argsOf(s, 'import_profile_folders').at(-1), {
    request: { source_path: PREVIEW.source_path, fingerprint: PREVIEW.fingerprint, selected_ids: ['p1', 'p3'] },
  });
  assert.equal(await isOpen(s, 'profile-dialog'), false);
  assert.equal(
    (await activityMessages(s)).at(-1),
    'Настройки импортированы: 1. Уже существовали и не менялись: 1. Подтвердите связи через «Папки сервера».',
  );
  await s.done();
});

test('another profile file is previewed on request; an empty or unreadable one leaves nothing to import', async () => {
  const s = await openSignedIn(suite, {
    remote_roots: [],
    preview_profile_folders: { ...PREVIEW, folders: [] },
    choose_profile_database: '/media/old/drive.sqlite',
  });
  await s.page.click('#server-folders');
  await s.page.click('#import-profile');
  await s.backend.waitForCall('preview_profile_folders');
  await s.settle();
  assert.equal(await s.page.locator('#profile-folders').textContent(), 'В этом профиле нет папок текущего устройства.');
  assert.equal(await s.page.locator('#apply-profile-import').isDisabled(), true);
  s.backend.on('preview_profile_folders', fail('Файл не является базой прежней версии'));
  await s.page.click('#choose-profile');
  await s.backend.waitForCall('preview_profile_folders', 2);
  await s.settle();
  assert.deepEqual(argsOf(s, 'preview_profile_folders'), [{ sourcePath: null }, { sourcePath: '/media/old/drive.sqlite' }]);
  assert.equal(await s.page.locator('#profile-error').textContent(), 'Файл не является базой прежней версии');
  assert.equal(await s.page.locator('#profile-folders').textContent(), '');
  assert.equal(await s.page.locator('#choose-profile').isEnabled(), true);
  assert.equal(await s.page.locator('#apply-profile-import').isDisabled(), true);
  s.backend.on('choose_profile_database', null);
  await s.page.click('#choose-profile');
  await s.backend.waitForCall('choose_profile_database', 2);
  await s.settle();
  assert.equal(s.backend.callsOf('preview_profile_folders').length, 2);
  s.backend.on('choose_profile_database', fail('Диалог недоступен'));
  await s.page.click('#choose-profile');
  await s.backend.waitForCall('choose_profile_database', 3);
  await s.settle();
  assert.equal(await s.page.locator('#profile-error').textContent(), 'Диалог недоступен');
  await s.page.click('#close-profile');
  assert.equal(await isOpen(s, 'profile-dialog'), false);
  await s.done();
});
