// Every command the page sends, with the argument object it really sends:
// recorded while every control is used once against the scripted back end,
// then each call handed to the real dispatcher, which must take its
// arguments (no missing key, no wrong type, no unknown command).

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startBridge } from '../lib/bridge.js';
import { FakeBackend, fail, job, runtime } from '../lib/fake_backend.js';
import { openPage, pageSuite } from '../lib/harness.js';

const suite = pageSuite();

// The page's commands and the keys of their argument objects (nested records
// as "request.key"); null for a call without an argument object.
const PAGE_COMMANDS = {
  app_version: null,
  session_status: null,
  login: ['request', 'request.email', 'request.password'],
  confirm_login: ['code', 'method'],
  logout: null,
  recover_master_key: null,
  confirm_master_key: ['code', 'method'],
  unlock_local_master_key: ['method', 'secret'],
  prepare_e2e_recovery: ['passphrase'],
  verify_e2e_recovery: ['recoveryCode'],
  sync_runtime_status: null,
  full_backup_status: null,
  sync_jobs: null,
  choose_folder: null,
  add_job: ['request', 'request.device_id', 'request.encryption', 'request.id', 'request.local_path', 'request.mode'],
  provision_sync_job: ['jobId'],
  start_sync_sequence: ['jobId', 'orderedJobIds'],
  stop_sync_job: ['jobId'],
  pause_sync_job: ['jobId'],
  resume_sync_job: ['jobId'],
  stop_sync_sequence: null,
  set_job_mode: ['jobId', 'mode'],
  set_job_priority: ['jobId', 'priority'],
  delete_sync_job: ['jobId'],
  clear_content_index: ['jobId'],
  choose_backup_folder: null,
  start_full_backup: [
    'request',
    'request.encrypted_containers',
    'request.include_data',
    'request.include_photos',
    'request.target_path',
  ],
  stop_full_backup: null,
  remote_roots: null,
  attach_remote_root: ['request', 'request.encryption', 'request.local_path', 'request.root_id'],
  preview_profile_folders: ['sourcePath'],
  choose_profile_database: null,
  import_profile_folders: ['request', 'request.fingerprint', 'request.selected_ids', 'request.source_path'],
  sync_conflicts: ['jobId'],
  confirm_sync_deletion: ['approve', 'fingerprint', 'jobId', 'path'],
  resolve_sync_conflict: ['choice', 'jobId', 'path'],
  download_update: null,
  folder_children: ['jobId', 'relativePath'],
  set_subfolder_mode: ['jobId', 'mode', 'relativePath'],
  set_app_theme: ['theme'],
};

function keysOf(call) {
  if (!('args' in call)) return null;
  const keys = [];
  for (const [key, value] of Object.entries(call.args)) {
    keys.push(key);
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      for (const inner of Object.keys(value)) keys.push(`${key}.${inner}`);
    }
  }
  return keys.sort();
}

const JOBS = [
  job({ id: 'alpha', root_name: 'Альфа', local_path: '/data/alpha', mode: 'SyncVersions' }),
  job({ id: 'beta', root_name: 'Бета', local_path: '/data/beta' }),
];

// Uses every control of the page once; answers whatever leads on.
async function useEveryControl() {
  let starts = 0;
  const backend = new FakeBackend({
    login: { signed_in: false, email: 'a@example.test', requires_2fa: true, methods: ['totp'] },
    confirm_login: { signed_in: true, email: 'a@example.test', requires_2fa: false, methods: [] },
    logout: null,
    sync_jobs: JOBS,
    recover_master_key: () => {
      if (starts <= 1) return { ready: false, requires_confirmation: true, methods: ['totp'] };
      if (starts <= 3) return { ready: false, requires_confirmation: true, methods: ['local-passphrase'] };
      return { ready: true, requires_confirmation: false, methods: [] };
    },
    confirm_master_key: null,
    unlock_local_master_key: null,
    start_sync_sequence: () => {
      starts += 1;
      if (starts === 1 || starts === 3) throw 'KEY_RECOVERY_REQUIRED';
      return null;
    },
    prepare_e2e_recovery: { recovery_code: 'c'.repeat(43), owner: 'u' },
    verify_e2e_recovery: null,
    choose_folder: '/data/new',
    add_job: { job_id: 'new', created: true },
    provision_sync_job: null,
    stop_sync_job: null,
    pause_sync_job: null,
    resume_sync_job: null,
    stop_sync_sequence: null,
    set_job_mode: null,
    set_job_priority: null,
    delete_sync_job: null,
    clear_content_index: null,
    choose_backup_folder: '/media/usb',
    start_full_backup: { target_path: '/media/usb/x' },
    stop_full_backup: null,
    remote_roots: [{ id: 'r1', name: 'Сервер', mode: 'archive', device_count: 0, current_device_bound: false, last_sync_at: null }],
    attach_remote_root: 'job-r1',
    preview_profile_folders: { source_path: '/old/drive.sqlite', fingerprint: 'f'.repeat(64), folders: [{ id: 'p1', local_path: '/p', remote_root_id: null, root_name: 'P', mode: 'archive', encryption: 'plain', priority: 'medium' }] },
    choose_profile_database: '/other/drive.sqlite',
    import_profile_folders: { imported: 1, skipped: 0 },
    sync_conflicts: [
      { path: 'a.txt', reason: 'конфликт', remote_copy: 'a (2).txt', deletion_fingerprint: null },
      { path: 'b.txt', reason: 'удаление', remote_copy: null, deletion_fingerprint: 'fp' },
    ],
    resolve_sync_conflict: null,
    confirm_sync_deletion: null,
    download_update: { status: 'current', version: '0.7.7', message: 'Установлена последняя версия 0.7.7' },
    folder_children: [{ name: 'sub', relative_path: 'sub', bytes: null, child_job_id: null, mode: null }],
    set_subfolder_mode: 'child',
  });
  const s = await openPage(suite, { backend });
  const { page } = s;
  const open = (id) => page.locator(`#${id}[open]`).waitFor();
  page.on('dialog', (dialog) => dialog.accept());

  await page.fill('#email', 'a@example.test');
  await page.fill('#login-password', 'secret password');
  await page.click('#login-form [type="submit"]');
  await page.locator('#login-confirmation').waitFor();
  await page.fill('#login-code', '123456');
  await page.click('#login-form [type="submit"]');
  await backend.waitForCall('full_backup_status');
  await s.settle();
  const rowOf = (id) => page.locator(`.job-row[data-job-id="${id}"]`);

  // Start with a key confirmed by code, then by the local phrase.
  await rowOf('alpha').getByText('▶ Старт').click();
  await open('key-dialog');
  await page.fill('#key-form [name="code"]', '1');
  await page.click('#key-form [type="submit"]');
  await backend.waitForCall('start_sync_sequence', 2);
  await page.click('#start-all');
  await open('key-dialog');
  await page.fill('#key-form [name="code"]', 'a local phrase');
  await page.click('#key-form [type="submit"]');
  await backend.waitForCall('start_sync_sequence', 4);
  // The status poll after the start, and the folder reload of the run it
  // finds ended, are answered before the queue is made to run.
  await s.settle();

  // The queue runs: pause, resume, stop the job and the queue.
  backend.on('sync_runtime_status', runtime({ running: true, status: 'syncing', current_job_id: 'alpha' }));
  await s.advance(500);
  await rowOf('alpha').getByText('Ⅱ Пауза').click();
  await backend.waitForCall('pause_sync_job');
  backend.on('sync_runtime_status', runtime({ running: true, paused: true, status: 'paused', current_job_id: 'alpha' }));
  await s.advance(500);
  await rowOf('alpha').getByText('▶ Продолжить').click();
  await backend.waitForCall('resume_sync_job');
  await rowOf('alpha').getByText('■ Стоп').click();
  await backend.waitForCall('stop_sync_job');
  await page.click('#stop-queue');
  await backend.waitForCall('stop_sync_sequence');
  backend.on('sync_runtime_status', runtime({}));
  await s.advance(500);

  // A new folder.
  await page.click('#add-job');
  await page.click('#choose-folder');
  await backend.waitForCall('choose_folder');
  await page.click('#job-form [type="submit"]');
  await backend.waitForCall('provision_sync_job');

  // Settings: a new mode and priority, a content check, a removal.
  await rowOf('beta').locator('[data-action="settings"]').click();
  await page.selectOption('#settings-form [name="mode"]', 'mirror');
  await page.click('#settings-form [type="submit"]');
  await backend.waitForCall('set_job_priority');
  await rowOf('beta').locator('[data-action="settings"]').click();
  await page.click('#verify-content');
  await backend.waitForCall('clear_content_index');
  await rowOf('beta').locator('[data-action="settings"]').click();
  await page.click('#delete-job');
  await backend.waitForCall('delete_sync_job');

  // Decisions.
  await rowOf('alpha').getByText('Решения').click();
  await open('decisions-dialog');
  await page.getByText('Сохранить обе').click();
  await page.getByText('Разрешить удаление').click();
  await backend.waitForCall('confirm_sync_deletion');
  await page.click('#decisions-dialog [data-close]');

  // Subfolders.
  await rowOf('alpha').locator('.tree-toggle').click();
  await page.locator('.tree-mode').waitFor();
  await page.selectOption('.tree-mode', 'archive');
  await page.click('.tree-apply');
  await backend.waitForCall('set_subfolder_mode');

  // Full backup.
  await page.click('#full-backup');
  await page.click('#choose-backup-folder');
  await backend.waitForCall('choose_backup_folder');
  await s.settle();
  await page.click('#backup-form [type="submit"]');
  await backend.waitForCall('start_full_backup');
  backend.on('full_backup_status', { running: true, status: 'copying', message: 'x', completed_files: 0, total_files: 1, completed_bytes: 0, total_bytes: 1 });
  await s.advance(3000);
  await page.click('#stop-full-backup');
  await backend.waitForCall('stop_full_backup');

  // Server folders, attaching, the previous version.
  await page.click('#server-folders');
  await page.locator('.root-card button').click();
  await page.click('#choose-attach-folder');
  await backend.waitForCall('choose_folder', 2);
  await page.selectOption('#attach-form [name="encryption"]', 'encrypted');
  await page.check('#attach-form [name="confirmed"]');
  await page.click('#attach-form [type="submit"]');
  await backend.waitForCall('remote_roots', 2);
  await s.settle();
  await page.click('#import-profile');
  await page.locator('.profile-folder').waitFor();
  await page.click('#choose-profile');
  await backend.waitForCall('preview_profile_folders', 2);
  await page.locator('.profile-folder input').check();
  await page.click('#apply-profile-import');
  await backend.waitForCall('import_profile_folders');

  // Recovery code, update, theme, sign-out.
  await page.click('#prepare-e2e');
  await page.fill('#e2e-form [name="passphrase"]', 'sixteen or more chars');
  await page.fill('#e2e-form [name="repeat"]', 'sixteen or more chars');
  await page.click('#e2e-form [type="submit"]');
  await page.locator('#e2e-code-stage').waitFor();
  await page.fill('#e2e-form [name="recovery"]', 'c'.repeat(43));
  await page.click('#e2e-form [type="submit"]');
  await backend.waitForCall('verify_e2e_recovery');
  await page.click('#cancel-e2e');
  await page.click('#download-update');
  await backend.waitForCall('download_update');
  await page.click('#theme-toggle');
  await backend.waitForCall('set_app_theme', 2);
  await page.click('#login');
  await backend.waitForCall('logout');
  await s.settle();
  await s.done();
  return backend.calls;
}

test('every command the page sends carries the arguments the dispatcher takes', async () => {
  const calls = await useEveryControl();
  const seen = new Map();
  for (const call of calls) {
    const keys = keysOf(call);
    const shapes = seen.get(call.command) ?? new Set();
    shapes.add(JSON.stringify(keys));
    seen.set(call.command, shapes);
  }
  assert.deepEqual([...seen.keys()].sort(), Object.keys(PAGE_COMMANDS).sort(), 'the commands the page sends');
  for (const [command, shapes] of seen) {
    assert.deepEqual([...shapes], [JSON.stringify(PAGE_COMMANDS[command])], command);
  }

  // The same calls through the real dispatcher, one of each command: its
  // body may refuse them (no such job here), its argument reader may not.
  const bridge = await startBridge();
  try {
    const replayed = new Set();
    for (const call of calls) {
      if (replayed.has(call.command) || call.command === 'logout') continue;
      replayed.add(call.command);
      let error = null;
      try {
        await bridge.backend.handle(call.command, 'args' in call, call.args);
      } catch (text) {
        error = String(text);
      }
      assert.doesNotMatch(error ?? '', /^invalid args |^Command .* not found$/, `${call.command} ${JSON.stringify(call.args)}`);
    }
    await bridge.backend.handle('logout', false);
    assert.equal(replayed.size, Object.keys(PAGE_COMMANDS).length - 1);
  } finally {
    await bridge.close();
  }
});

test('the dispatcher refuses the argument mistakes the page must not make', async () => {
  const bridge = await startBridge();
  try {
    const refusal = async (command, args) => {
      try {
        await bridge.backend.handle(command, args !== undefined, args);
        return null;
      } catch (text) {
        return String(text);
      }
    };
    // What the check above would catch: a key spelled another way, a number for a text, a name that is no command.
    assert.equal(
      await refusal('pause_sync_job', { job_id: 'alpha' }),
      'invalid args `jobId` for command `pause_sync_job`: command pause_sync_job missing required key jobId',
    );
    assert.match(await refusal('set_job_priority', { jobId: 'alpha', priority: 2 }), /^invalid args `priority` for command `set_job_priority`: invalid type: integer/);
    assert.equal(await refusal('Sync_jobs'), 'Command Sync_jobs not found');
    assert.equal(await refusal('app_version'), null);
  } finally {
    await bridge.close();
  }
});
