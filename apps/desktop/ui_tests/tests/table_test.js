// Drawing the dashboard: folder rows with their state, progress and
// controls, markup from names and errors shown as text, search and sort,
// redraws that touch only what changed, the queue card, the metric strip and
// the backup card.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { IDLE_BACKUP, job, runtime } from '../lib/fake_backend.js';
import { pageSuite } from '../lib/harness.js';
import { activityMessages, openSignedIn, row } from '../lib/page_helpers.js';

const suite = pageSuite();

function rowTexts(s) {
  return s.page.$$eval('.job-row', (rows) =>
    rows.map((r) => ({
      id: r.dataset.jobId,
      number: r.querySelector('.cell-number').textContent,
      name: r.querySelector('.folder-name').textContent,
      path: r.querySelector('.folder-path').textContent,
      size: r.querySelector('.cell-size').innerText.replace(/\n+/g, ' | '),
      badge: `${r.querySelector('.badge').textContent} [${r.querySelector('.badge').className}]`,
      progress: r.querySelector('.progress-text').textContent,
      bar: r.querySelector('.progress-bar').style.width,
      animated: r.querySelector('.progress-track').classList.contains('indeterminate'),
      synced: r.querySelector('.cell-sync').innerText.replace(/\n+/g, ' | '),
      controls: [...r.querySelectorAll('.cell-controls button, .cell-controls .queued-note, .cell-controls label')].map(
        (c) => `${c.textContent.trim()}${c.disabled ? ' (disabled)' : ''}${c.querySelector?.('input')?.checked ? ' (ticked)' : ''}`,
      ),
    })),
  );
}

const JOBS = [
  job({ id: 'docs', root_name: 'Документы', local_path: '/home/anna/Документы', mode: 'SyncVersions', priority: 'high', total_bytes: 5 * 1048576 }),
  job({ id: 'photos', root_name: 'Фото', local_path: '/home/anna/Фото', status: 'error', last_error: 'Диск недоступен', last_sync_at: null }),
  job({ id: 'shared', root_name: 'Команда', remote_root_id: 'shared-77', encryption: 'Plain', status: 'idle', total_bytes: 0, last_sync_at: 'remote-attach' }),
  job({ id: 'music', root_name: 'Музыка', encryption: 'Plain', status: 'needs_binding', priority: 'low', mode: 'Mirror' }),
  job({ id: 'old', root_name: 'Архив 2019', status: 'paused_needs_review', mode: 'FullBackup', priority: 'low' }),
];

test('each row shows its folder, size, state, last sync and the controls its state allows', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: JOBS,
    sync_runtime_status: runtime({
      running: true,
      status: 'syncing',
      phase_status: 'syncing',
      current_job_id: 'docs',
      queued_job_ids: ['shared', 'music'],
      current_job_total_files: 10,
      current_job_completed_files: 3,
      current_job_completed_bytes: 3 * 1048576,
      current_job_total_bytes: 10 * 1048576,
      current_file: 'отчёт.pdf',
      current_file_bytes: 1024,
      current_file_total_bytes: 4096,
    }),
  }, { storage: { 'tervox-sync-auto-jobs-v1': '["docs"]' } });
  await s.advance(500);
  const rows = await rowTexts(s);
  assert.deepEqual(
    rows.map((r) => r.id),
    ['docs', 'shared', 'photos', 'old', 'music'],
  );
  assert.deepEqual(rows[0], {
    id: 'docs',
    number: '1',
    name: 'Документы',
    path: '/home/anna/Документы · Синхронизация + версии',
    size: '5.0 МБ | Зашифровано',
    badge: 'Синхронизация [badge active]',
    progress: '30% · 3.0 МБ из 10.0 МБ · Передача: отчёт.pdf · 1.0 КБ из 4.0 КБ',
    bar: '30%',
    animated: false,
    synced: '15.01.2030, 08:30 | Завершено',
    controls: ['Ⅱ Пауза', '■ Стоп', '⚙', 'Решения', 'Авто (ticked)'],
  });
  assert.deepEqual(rows[1], {
    id: 'shared',
    number: '2',
    name: 'Команда',
    path: '/home/user/shared · Архив',
    size: '— | Общая папка · хранение у владельца',
    badge: 'В очереди [badge active]',
    progress: '0% · Ожидает запуска',
    bar: '0%',
    animated: false,
    synced: 'Ещё не запускалась',
    controls: ['В очереди · 1', '■ Стоп', '⚙', 'Решения'],
  });
  assert.equal(rows[2].badge, 'Ошибка синхронизации [badge problem]');
  assert.equal(rows[2].progress, '0% · Диск недоступен');
  assert.equal(rows[2].synced, 'Ещё не было');
  assert.deepEqual(rows[2].controls, ['▶ Старт', '⚙', 'Решения']);
  assert.equal(rows[2].size, '1.0 МБ | Зашифровано');
  assert.equal(rows[3].badge, 'Не запускалась после импорта [badge problem]');
  assert.equal(rows[3].path, '/home/user/old · Полный backup');
  // Needing a binding wins over being queued.
  assert.equal(rows[4].badge, 'В очереди [badge active]');
  assert.deepEqual(rows[4].controls, ['Нужно сопоставить (disabled)', '⚙', 'Решения']);
  assert.equal(rows[4].size, '1.0 МБ | Без шифрования');

  assert.deepEqual(
    await s.page.$$eval('.metric-strip strong', (cells) => cells.map((c) => c.textContent)),
    ['5', '8.0 МБ', '1', '1', '3', '—', '—'],
  );
  assert.equal(await s.page.locator('#queue-title').textContent(), '/home/anna/Документы/отчёт.pdf · 4.0 КБ');
  assert.equal(await s.page.locator('#queue-message').isVisible(), false);
  assert.equal(await s.page.locator('#queue-progress').textContent(), 'Папки: в работе 1 · в очереди 2 · завершено: 0');
  assert.equal(await s.page.locator('#stop-queue').isVisible(), true);
  assert.equal(await s.page.locator('#queue-card').evaluate((c) => c.classList.contains('running')), true);

  // Paused: the current row offers to resume and the queue card says why it waits.
  s.backend.on('sync_runtime_status', runtime({ running: true, paused: true, status: 'paused', phase_status: 'indexing', current_job_id: 'docs', check_completed: 5, check_total: 20 }));
  await s.advance(500);
  const paused = (await rowTexts(s))[0];
  assert.deepEqual(paused.controls.slice(0, 2), ['▶ Продолжить', '■ Стоп']);
  assert.equal(paused.badge, 'Пауза [badge]');
  assert.equal(paused.progress, '0% · — из — · Подготовка / сверка файлов…');
  assert.equal(
    await s.page.locator('#queue-message').textContent(),
    'Пауза · текущий блок завершается; продолжение без повторной сверки',
  );
  await s.done();
});

test('the phase of the current job shows until the first poll of a running queue redraws its line', async () => {
  const scanning = runtime({ running: true, status: 'scanning', phase_status: 'scanning', current_job_id: 'docs', check_completed: 40, check_bytes: 3 * 1048576, check_path: 'a/b' });
  const s = await openSignedIn(suite, { sync_jobs: [JOBS[0]], sync_runtime_status: scanning });
  // The folder reload of sign-in happened before the first poll.
  const [docs] = await rowTexts(s);
  assert.equal(docs.badge, 'Поиск файлов [badge active]');
  assert.equal(docs.progress, '0% · — из — · Подготовка / сверка файлов…');
  assert.equal(docs.animated, false);
  await s.page.evaluate(async () => {
    const m = await import('/main.js');
    m.renderJobs(true);
  });
  const [forced] = await rowTexts(s);
  assert.equal(forced.progress, 'Найдено 40 файлов · 3.0 МБ');
  assert.equal(forced.animated, true);
  assert.equal(await s.page.locator('#queue-title').textContent(), '/home/anna/Документы/a/b');
  await s.done();
});

test('a folder named like markup and an error holding markup are shown as text and run nothing', async () => {
  const name = '<img src=x onerror=alert(1)>';
  const error = '<b>Ошибка</b><script>alert(2)</script>';
  const s = await openSignedIn(suite, {
    sync_jobs: [job({ id: 'x"><img src=y onerror=alert(3)>', root_name: name, local_path: `/tmp/${name}`, status: 'error', last_error: error })],
    sync_conflicts: [{ path: `${name}.txt`, reason: error, remote_copy: null, deletion_fingerprint: null }],
  });
  const dialogs = [];
  s.page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss();
  });
  const [only] = await rowTexts(s);
  assert.equal(only.name, name);
  assert.equal(only.path, `/tmp/${name} · Архив`);
  assert.equal(only.progress, `0% · ${error}`);
  assert.equal(await s.page.locator('#job-list img, #job-list script, #job-list b').count(), 0);
  assert.ok((await activityMessages(s)).includes(`Ошибка «${name}»: ${error}`));
  await s.page.locator('.job-row').getByText('Решения').click();
  await s.page.locator('#decisions-dialog[open]').waitFor();
  assert.equal(await s.page.locator('#decisions-dialog .decision-path').textContent(), `${name}.txt`);
  assert.equal(await s.page.locator('#decisions-dialog .decision-reason').textContent(), error);
  assert.equal(await s.page.locator('#decisions-dialog img, #decisions-dialog script, #decisions-dialog b').count(), 0);
  assert.equal(await s.page.locator('#job-list .job-row').evaluate((r) => r.dataset.jobId), 'x"><img src=y onerror=alert(3)>');
  await s.settle();
  assert.deepEqual(dialogs, []);
  await s.done();
});

test('search filters by name or path; the metric strip still counts every folder; sort orders stay stable', async () => {
  const jobs = [
    job({ id: 'b', root_name: 'Бета', total_bytes: 10, priority: 'low' }),
    job({ id: 'a', root_name: 'альфа', local_path: '/srv/общее/альфа', total_bytes: 30 }),
    job({ id: 'g', root_name: 'Гамма', total_bytes: 30, priority: 'high' }),
    job({ id: 'd', root_name: 'дельта', total_bytes: 20 }),
  ];
  const s = await openSignedIn(suite, { sync_jobs: jobs });
  const ids = async () => (await rowTexts(s)).map((r) => r.id);
  assert.deepEqual(await ids(), ['g', 'a', 'd', 'b']);
  await s.page.selectOption('#sort-folders', 'name');
  assert.deepEqual(await ids(), ['a', 'b', 'g', 'd']);
  await s.page.selectOption('#sort-folders', 'size');
  assert.deepEqual(await ids(), ['a', 'g', 'd', 'b']);
  await s.page.fill('#folder-search', '  ОБЩЕЕ ');
  assert.deepEqual(await ids(), ['a']);
  assert.equal(await s.page.locator('.cell-number').textContent(), '1');
  await s.page.fill('#folder-search', 'нет такой');
  assert.deepEqual(await ids(), []);
  assert.equal(await s.page.locator('#empty').isVisible(), true);
  assert.equal(await s.page.locator('#stat-folders').textContent(), '4');
  await s.page.fill('#folder-search', '');
  assert.equal(await s.page.locator('#empty').isVisible(), false);
  assert.equal((await ids()).length, 4);
  await s.done();
});

test('a poll that changed nothing rebuilds no row; a progress change rebuilds only its row', async () => {
  const jobs = Array.from({ length: 6 }, (_, i) => job({ id: `j${i}`, root_name: `Папка ${i}` }));
  const running = runtime({
    running: true,
    status: 'syncing',
    phase_status: 'syncing',
    current_job_id: 'j2',
    current_job_total_files: 4,
    current_job_total_bytes: 4096,
    current_job_completed_bytes: 1024,
    current_file: 'a.bin',
    current_file_total_bytes: 4096,
  });
  const s = await openSignedIn(suite, { sync_jobs: jobs, sync_runtime_status: running });
  await s.advance(500);
  await s.page.evaluate(() => {
    window.rowMutations = [];
    window.rowsBefore = [...document.querySelectorAll('.job-row')];
    new MutationObserver((records) => {
      for (const record of records) window.rowMutations.push(record.addedNodes.length + record.removedNodes.length);
    }).observe(document.getElementById('job-list'), { childList: true });
  });
  await s.advance(2500);
  assert.deepEqual(await s.page.evaluate(() => window.rowMutations), []);
  s.backend.on('sync_runtime_status', { ...running, current_job_completed_bytes: 3072, current_job_completed_files: 2 });
  await s.advance(500);
  const replaced = await s.page.evaluate(() =>
    [...document.querySelectorAll('.job-row')].map((r, i) => (r === window.rowsBefore[i] ? 'same' : r.dataset.jobId)),
  );
  assert.deepEqual(replaced, ['same', 'same', 'j2', 'same', 'same', 'same']);
  assert.equal(await row(s, 'j2').locator('.progress-bar').evaluate((b) => b.style.width), '75%');
  assert.equal(await row(s, 'j2').locator('.progress-text').textContent(), '75% · 3.0 КБ из 4.0 КБ · Передача: a.bin · — из 4.0 КБ');
  await s.done();
});

test('the speed and the remaining time follow the bytes on the fake clock and stop at a pause', async () => {
  const base = runtime({
    running: true,
    status: 'syncing',
    phase_status: 'syncing',
    current_job_id: 'docs',
    current_job_total_files: 10,
    current_job_total_bytes: 20 * 1048576,
  });
  // 1 MiB more at every poll, from the first one on.
  let polls = 0;
  let done = 0;
  const s = await openSignedIn(suite, {
    sync_jobs: [JOBS[0]],
    sync_runtime_status: () => {
      done = polls * 1048576;
      polls += 1;
      return { ...base, current_job_completed_bytes: done };
    },
  });
  assert.equal(await s.page.locator('#stat-speed').textContent(), '—');
  await s.advance(2000);
  assert.equal(await s.page.locator('#stat-speed').textContent(), '2.0 МБ/с');
  // 16 MiB left at 2 MiB/s.
  assert.equal(await s.page.locator('#stat-eta').textContent(), '~8 сек');
  assert.equal(await s.page.locator('#stat-syncing').textContent(), '1');
  s.backend.on('sync_runtime_status', () => ({ ...base, paused: true, status: 'paused', current_job_completed_bytes: done }));
  await s.advance(500);
  assert.equal(await s.page.locator('#stat-speed').textContent(), '—');
  assert.equal(await s.page.locator('#stat-eta').textContent(), '—');
  // Resumed: measured afresh, so nothing shows until enough bytes are seen again.
  s.backend.on('sync_runtime_status', () => ({ ...base, current_job_completed_bytes: done }));
  await s.advance(500);
  assert.equal(await s.page.locator('#stat-speed').textContent(), '—');
  s.backend.on('sync_runtime_status', runtime({ status: 'completed', message: 'Очередь синхронизации завершена' }));
  await s.advance(500);
  assert.equal(await s.page.locator('#stat-syncing').textContent(), '0');
  assert.equal(await s.page.locator('#queue-title').textContent(), 'Синхронизация завершена');
  assert.equal(await s.page.locator('#stop-queue').isVisible(), false);
  await s.done();
});

test('the backup card stays hidden while idle and shows the copy while it runs and after it', async () => {
  const s = await openSignedIn(suite, {});
  assert.equal(await s.page.locator('#full-backup-card').isVisible(), false);
  s.backend.on('full_backup_status', {
    ...IDLE_BACKUP,
    running: true,
    status: 'copying',
    message: 'Копируем данные',
    target_path: '/media/usb/TERVOX Full Backup/2030-01-16',
    current_task: 'Данные',
    completed_files: 3,
    total_files: 12,
    completed_bytes: 1048576,
    total_bytes: 4 * 1048576,
  });
  await s.advance(3000);
  assert.equal(await s.page.locator('#full-backup-card').isVisible(), true);
  assert.equal(await s.page.locator('#backup-message').textContent(), 'Копируем данные');
  assert.equal(await s.page.locator('#backup-target').textContent(), 'Набор копии: /media/usb/TERVOX Full Backup/2030-01-16');
  assert.equal(await s.page.locator('#backup-count').textContent(), '3 из 12 файлов · 1.0 МБ из 4.0 МБ');
  assert.equal(await s.page.locator('#backup-progress').evaluate((b) => b.style.width), '25%');
  assert.equal(await s.page.locator('#stop-full-backup').isEnabled(), true);
  s.backend.on('full_backup_status', { ...IDLE_BACKUP, status: 'completed', message: '', completed_files: 12, total_files: 12 });
  await s.advance(3000);
  assert.equal(await s.page.locator('#backup-message').textContent(), 'Резервная копия не запускалась.');
  assert.equal(await s.page.locator('#backup-count').textContent(), '12 файлов скопировано');
  assert.equal(await s.page.locator('#backup-progress').evaluate((b) => b.style.width), '100%');
  assert.equal(await s.page.locator('#stop-full-backup').isEnabled(), false);
  s.backend.on('full_backup_status', { ...IDLE_BACKUP, status: 'error', message: 'Диск отключён' });
  await s.advance(3000);
  assert.equal(await s.page.locator('#backup-count').textContent(), 'Ошибка копирования');
  await s.done();
});
