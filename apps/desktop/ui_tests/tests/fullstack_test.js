// The page over the real dispatcher, a real store and the service double:
// what a user does from the first sign-in to folders synced with the service.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startBridge } from '../lib/bridge.js';
import { openPage, pageSuite } from '../lib/harness.js';
import { activityMessages, row } from '../lib/page_helpers.js';

const suite = pageSuite();

const EMAIL = 'anna@example.test';
const PASSWORD = 'correct horse battery';
const CODE = '123456';
// The page polls on the real clock: a sync against the double is waited for
// by what the page shows, bounded only by the hang limit.

async function openOverBridge(bridge, options = {}) {
  return openPage({ browser: suite.browser, url: bridge.url }, { backend: bridge.backend, clock: false, ...options });
}

async function signInWithPassword(s) {
  await s.page.fill('#email', EMAIL);
  await s.page.fill('#login-password', PASSWORD);
  await s.page.click('#login-form [type="submit"]');
}

async function signIn(s) {
  await signInWithPassword(s);
  await s.page.locator('#login-confirmation').waitFor();
  await s.page.fill('#login-code', CODE);
  await s.page.click('#login-form [type="submit"]');
  await s.page.locator('#dashboard').waitFor();
}

function writeFolder(folder, files) {
  for (const [relative, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(folder, relative)), { recursive: true });
    fs.writeFileSync(path.join(folder, relative), content);
  }
}

test('sign in, add a folder of 50 files, unlock the key, sync it and find the files on the service', async () => {
  const bridge = await startBridge();
  try {
    const { account_id: account } = await bridge.account({ email: EMAIL, password: PASSWORD, second_factor: true, master_key: true });
    const folder = path.join(bridge.dir, 'home', 'Проекты');
    const files = {};
    for (let i = 0; i < 50; i++) files[`${i % 5 === 0 ? 'отчёты/' : ''}файл ${i}.txt`] = `содержимое ${i} `.repeat(200 + i * 37);
    writeFolder(folder, files);

    const s = await openOverBridge(bridge);
    await signIn(s);
    assert.equal(await s.page.locator('#connection-text').textContent(), EMAIL);

    await bridge.dialogs({ folder });
    await s.page.click('#add-job');
    await s.page.click('#choose-folder');
    await s.until((expected) => document.querySelector('#job-form [name="local_path"]').value === expected, folder);
    await s.page.click('#job-form [type="submit"]');
    await s.page.locator('.job-row').waitFor();
    const jobId = await s.page.locator('.job-row').getAttribute('data-job-id');
    assert.equal(await s.page.locator('.job-row .folder-name').textContent(), 'Проекты');
    assert.equal(await s.page.locator('.job-row .cell-size small').textContent(), 'Зашифровано');

    // The folder is encrypted and this computer has no Master Key yet.
    await row(s, jobId).getByText('▶ Старт').click();
    await s.page.locator('#key-dialog[open]').waitFor();
    await s.page.fill('#key-form [name="code"]', CODE);
    await s.page.click('#key-form [type="submit"]');
    await s.until(() => document.querySelector('#queue-card').classList.contains('running'), undefined, 'the queue runs');
    await s.screenshot('fullstack-syncing');
    await s.until(
      (id) => document.querySelector(`.job-row[data-job-id="${id}"] .badge`)?.textContent === 'Готово',
      jobId,
      'the folder is ready',
    );
    await s.screenshot('fullstack-synced');
    assert.equal(await row(s, jobId).locator('.progress-text').textContent(), '100% · Последняя проверка завершена');
    assert.equal(await s.page.locator('#queue-title').textContent(), 'Синхронизация завершена');
    assert.equal(await s.page.locator('#stat-done').textContent(), '1');
    const starts = s.backend.callsOf('start_sync_sequence').map((call) => call.args);
    assert.deepEqual(starts, [
      { jobId, orderedJobIds: [jobId] },
      { jobId, orderedJobIds: [jobId] },
    ]);
    assert.equal(s.backend.callsOf('recover_master_key').length, 1);

    const stored = (await bridge.serviceFiles(account)).map((file) => file.path).sort();
    assert.deepEqual(stored, Object.keys(files).map((name) => `Проекты/${name}`).sort());
    assert.ok((await activityMessages(s)).includes('Очередь синхронизации завершена'));
    await s.done();
  } finally {
    await bridge.close();
  }
});

test('a server folder another computer made is listed, attached to a local folder and synced both ways', async () => {
  const bridge = await startBridge();
  try {
    const { account_id: account } = await bridge.account({ email: EMAIL, password: PASSWORD });
    await bridge.otherComputersRoot({
      account_id: account,
      name: 'Общий обмен',
      mode: 'sync',
      files: [{ path: 'от другого компьютера.txt', content: 'написано на другом компьютере' }],
    });
    const folder = path.join(bridge.dir, 'home', 'Обмен');
    writeFolder(folder, { 'отсюда.txt': 'написано здесь' });

    const s = await openOverBridge(bridge);
    await signInWithPassword(s);
    await s.page.locator('#dashboard').waitFor();

    await s.page.click('#server-folders');
    const card = s.page.locator('.root-card', { hasText: 'Общий обмен' });
    await card.waitFor();
    assert.deepEqual(await card.locator('.root-text > *').allTextContents(), [
      'Общий обмен',
      'Синхронизация + версии · 1 устройств',
      'Не подключена',
    ]);
    await card.getByRole('button', { name: 'Сопоставить' }).click();
    await s.page.locator('#attach-dialog[open]').waitFor();
    await bridge.dialogs({ folder });
    await s.page.click('#choose-attach-folder');
    await s.until((expected) => document.querySelector('#attach-form [name="local_path"]').value === expected, folder);
    await s.page.selectOption('#attach-form [name="encryption"]', 'plain');
    await s.page.check('#attach-form [name="confirmed"]');
    await s.page.click('#attach-form [type="submit"]');
    await card.locator('.badge', { hasText: 'Подключена' }).waitFor();
    assert.equal(await card.locator('.root-text small').textContent(), folder);
    assert.ok((await activityMessages(s)).includes('Сопоставление сохранено. Передача файлов не запускалась.'));
    await s.screenshot('fullstack-attached');
    await s.page.click('#close-server-folders');

    const jobId = await s.page.locator('.job-row').getAttribute('data-job-id');
    assert.equal(await row(s, jobId).locator('.folder-path').textContent(), `${folder} · Синхронизация + версии`);
    await row(s, jobId).getByText('▶ Старт').click();
    await s.until(
      (id) => document.querySelector(`.job-row[data-job-id="${id}"] .badge`)?.textContent === 'Готово',
      jobId,
      'the folder is ready',
    );
    assert.equal(fs.readFileSync(path.join(folder, 'от другого компьютера.txt'), 'utf8'), 'написано на другом компьютере');
    const stored = (await bridge.serviceFiles(account)).map((file) => `${file.area}:${file.path}`).sort();
    assert.deepEqual(stored, ['plain:Общий обмен/от другого компьютера.txt', 'plain:Общий обмен/отсюда.txt']);
    await s.done();
  } finally {
    await bridge.close();
  }
});

test('a previous version made by the project itself is previewed and two of its folders imported', async () => {
  const bridge = await startBridge();
  try {
    await bridge.account({ email: EMAIL, password: PASSWORD });
    const home = path.join(bridge.dir, 'home');
    const old = [
      { id: 'old-docs', local_path: path.join(home, 'Документы'), name: 'Документы', mode: 'mirror', encryption: 'plain', priority: 'high' },
      { id: 'old-photos', local_path: path.join(home, 'Фото'), name: 'Фото', mode: 'archive', encryption: 'encrypted' },
      { id: 'old-music', local_path: path.join(home, 'Музыка'), name: 'Музыка', mode: 'sync_versions', encryption: 'plain', priority: 'low' },
    ];
    for (const job of old) fs.mkdirSync(job.local_path, { recursive: true });
    const { path: database } = await bridge.previousProfile(old);

    const s = await openOverBridge(bridge);
    await signInWithPassword(s);
    await s.page.locator('#dashboard').waitFor();
    await s.page.click('#server-folders');
    await s.page.click('#import-profile');
    await s.page.locator('.profile-folder').first().waitFor();
    assert.equal(await s.page.locator('#profile-source').textContent(), `Только чтение: ${database}`);
    const listed = await s.page.$$eval('.profile-folder', (list) => list.map((f) => [f.querySelector('input').value, f.querySelector('strong').textContent]));
    assert.deepEqual(listed.map(([, name]) => name).sort(), ['Документы', 'Музыка', 'Фото']);
    const preview = s.backend.callsOf('preview_profile_folders');
    assert.deepEqual(preview.map((call) => call.args), [{ sourcePath: null }]);
    assert.equal(await s.page.locator('#apply-profile-import').isDisabled(), true);
    const docs = listed.findIndex(([id]) => id === 'old-docs');
    const music = listed.findIndex(([id]) => id === 'old-music');
    await s.page.locator('.profile-folder input').nth(music).check();
    await s.page.locator('.profile-folder input').nth(docs).check();
    await s.screenshot('fullstack-profile-preview');
    await s.page.click('#apply-profile-import');
    await s.page.locator('#profile-dialog:not([open])').waitFor({ state: 'attached' });
    await s.until(() => document.querySelectorAll('.job-row').length === 2, undefined, 'two imported folders');
    const [request] = s.backend.callsOf('import_profile_folders').map((call) => call.args.request);
    assert.equal(request.source_path, database);
    assert.match(request.fingerprint, /^[0-9a-f]{64}$/);
    assert.deepEqual(request.selected_ids, listed.map(([id]) => id).filter((id) => id !== 'old-photos'));
    assert.equal(
      (await activityMessages(s)).at(-1),
      'Настройки импортированы: 2. Уже существовали и не менялись: 0. Подтвердите связи через «Папки сервера».',
    );
    const rows = await s.page.$$eval('.job-row', (list) =>
      list.map((r) => [r.querySelector('.folder-name').textContent, r.querySelector('.badge').textContent]),
    );
    assert.deepEqual(rows.map(([name]) => name).sort(), ['Документы', 'Музыка']);
    await s.screenshot('fullstack-imported');
    await s.done();
  } finally {
    await bridge.close();
  }
});
