// Every dialog of the page over the busy account, each with the way a user
// opens it from the dashboard, for the tests that look at each of them.

import { fail, job } from './fake_backend.js';
import { BUSY_ACCOUNT } from './fixtures.js';
import { row } from './page_helpers.js';

export const ROOTS = [
  { id: 'r-docs', name: 'Документы', mode: 'sync', device_count: 2, current_device_bound: true, last_sync_at: null },
  { id: 'r-new', name: 'Рабочие материалы 2030', mode: 'archive', device_count: 0, current_device_bound: false, last_sync_at: null },
  { id: 'shared-42', name: 'Общий проект отдела', mode: 'backup', device_count: 5, current_device_bound: false, last_sync_at: null },
];

export const PREVIEW = {
  source_path: '/home/anna/.local/share/com.tervox.drive/drive.sqlite',
  fingerprint: 'b'.repeat(64),
  folders: [
    { id: 'p1', local_path: '/home/anna/Старые проекты', remote_root_id: 'r1', root_name: 'Старые проекты', mode: 'sync_versions', encryption: 'plain', priority: 'high' },
    { id: 'p2', local_path: '/home/anna/Фото', remote_root_id: null, root_name: 'Фото', mode: 'archive', encryption: 'encrypted', priority: 'medium' },
  ],
};

// The answers the dialogs below need, over the busy account.
export const DIALOG_ANSWERS = {
  ...BUSY_ACCOUNT,
  sync_jobs: [...BUSY_ACCOUNT.sync_jobs, job({ id: 'r', root_name: 'Документы', remote_root_id: 'r-docs' })],
  add_job: fail('Папка /nowhere не существует'),
  remote_roots: ROOTS,
  preview_profile_folders: PREVIEW,
  start_sync_sequence: fail('KEY_RECOVERY_REQUIRED'),
  recover_master_key: { ready: false, requires_confirmation: true, methods: ['email', 'totp'] },
  prepare_e2e_recovery: { recovery_code: 'Zx9-QkTq3vLm7Rb2Yc8Nf4Hs1Wd6Ja0Ep5Ug3Vi7Ko', owner: 'u1' },
  sync_conflicts: [
    { path: 'Отчёты/Годовой отчёт 2029.docx', reason: 'Файл изменён на компьютере и на сервере', remote_copy: 'Отчёты/Годовой отчёт 2029 (сервер).docx', deletion_fingerprint: null },
    { path: 'Черновики/старый план.txt', reason: 'Файл удалён на компьютере; удалить его на сервере?', remote_copy: null, deletion_fingerprint: 'fp' },
  ],
};

// [name, open(s)]: each opens its dialog on a page signed in with
// DIALOG_ANSWERS, once the queue's status of the moment has been drawn.
export const DIALOGS = [
  ['job', async (s) => {
    await s.page.click('#add-job');
    await s.page.fill('#job-form [name="local_path"]', '/nowhere');
    await s.page.click('#job-form [type="submit"]');
    await s.backend.waitForCall('add_job');
  }],
  ['settings', (s) => row(s, 'work').locator('[data-action="settings"]').click()],
  ['backup', (s) => s.page.click('#full-backup')],
  ['server', async (s) => {
    await s.page.click('#server-folders');
    await s.backend.waitForCall('remote_roots');
  }],
  ['attach', async (s) => {
    await s.page.click('#server-folders');
    await s.page.locator('.root-card').nth(1).getByRole('button').click();
  }],
  ['profile', async (s) => {
    await s.page.click('#server-folders');
    await s.page.click('#import-profile');
    await s.page.locator('.profile-folder').first().waitFor();
    await s.page.locator('.profile-folder input').first().check();
  }],
  ['key', async (s) => {
    await row(s, 'photos').locator('[data-action="start"]').click();
    await s.page.locator('#key-dialog[open]').waitFor();
  }],
  ['recovery-phrase', async (s) => {
    await s.page.click('#prepare-e2e');
    await s.page.fill('#e2e-form [name="passphrase"]', 'a long enough phrase');
    await s.page.fill('#e2e-form [name="repeat"]', 'another long phrase');
    await s.page.click('#e2e-form [type="submit"]');
  }],
  ['recovery-code', async (s) => {
    s.backend.on('recover_master_key', { ready: true, requires_confirmation: false, methods: [] });
    await s.page.click('#prepare-e2e');
    await s.page.fill('#e2e-form [name="passphrase"]', 'a long enough phrase');
    await s.page.fill('#e2e-form [name="repeat"]', 'a long enough phrase');
    await s.page.click('#e2e-form [type="submit"]');
    await s.page.locator('#e2e-code-stage').waitFor();
  }],
  ['decisions', async (s) => {
    await row(s, 'docs').locator('[data-action="decisions"]').click();
    await s.page.locator('#decisions-dialog[open]').waitFor();
  }],
];

// The queue's status to draw before opening a dialog: attaching is refused
// while the queue runs.
export function statusBefore(name) {
  const running = BUSY_ACCOUNT.sync_runtime_status;
  return name === 'attach' ? { ...running, running: false, status: 'idle' } : running;
}

// Closes every open dialog, as the user would before opening the next one.
export async function closeDialogs(s) {
  while (await s.page.locator('dialog[open]').count()) {
    await s.page.keyboard.press('Escape');
    await s.settle();
  }
}
