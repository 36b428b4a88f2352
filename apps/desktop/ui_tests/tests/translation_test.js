// Translation: the table, tr and uiError, the language menu, and the whole
// page in each of the four languages.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBackend, IDLE_BACKUP, fail, job, runtime } from '../lib/fake_backend.js';
import { openPage, pageSuite } from '../lib/harness.js';
import { activityMessages, openSignedIn } from '../lib/page_helpers.js';

const suite = pageSuite();

async function translations(s, texts) {
  return s.page.evaluate(async (values) => {
    const { tr, uiError } = await import('/i18n.js');
    return values.map(([kind, value]) => (kind === 'tr' ? tr(value) : uiError(value)));
  }, texts);
}

test('every row of the table has its three translations, spaced like its key', async () => {
  const s = await openPage(suite, { backend: new FakeBackend() });
  const rows = await s.page.evaluate(async () => (await import('/i18n.js')).translationRows());
  assert.equal(rows.length, 305);
  for (const [key, ...cells] of rows) {
    assert.equal(cells.length, 3, key);
    assert.ok(cells.every((cell) => typeof cell === 'string' && cell.trim() !== ''), `empty cell in ${key}`);
    assert.ok(!cells.every((cell) => cell === key), `${key} is not translated`);
    assert.notEqual(cells[1], key, `${key} has no English`);
    for (const cell of cells) {
      assert.equal(/^\s/.test(cell), /^\s/.test(key), `leading space of ${JSON.stringify(cell)}`);
      assert.equal(/\s$/.test(cell), /\s$/.test(key), `trailing space of ${JSON.stringify(cell)}`);
      assert.equal(cell.split('\n').length, key.split('\n').length, `line breaks of ${JSON.stringify(cell)}`);
    }
    // English cells are English: no Cyrillic letter.
    assert.doesNotMatch(cells[1], /[\u0400-\u04ff]/, `${key} → ${cells[1]}`);
    // Russian letters that Ukrainian and Bulgarian do not have.
    assert.doesNotMatch(cells[0], /[ыэъё]/i, `${key} → ${cells[0]}`);
    assert.doesNotMatch(cells[2], /[ыэё]/i, `${key} → ${cells[2]}`);
  }
  await s.done();
});

test('tr and uiError in each language', async () => {
  const cases = {
    ru: [
      [['tr', 'В очереди'], 'В очереди'],
      [['tr', '<b>Папка</b> · Архив'], '<b>Папка</b> · Архив'],
      [['ui', 'Queue unavailable'], 'Очередь недоступна'],
      [['ui', 'Stop transfers first'], 'Сначала остановите передачу.'],
      [['ui', 'Queue unavailable.'], 'Queue unavailable.'],
      [['ui', 'Неизвестная ошибка'], 'Неизвестная ошибка'],
    ],
    en: [
      [['tr', 'В очереди'], 'Queued'],
      [['tr', 'Б'], 'B'],
      [['tr', '12 Б'], '12 Б'],
      [['tr', ' мин'], ' min'],
      [['tr', 'Резервный код шифрования'], 'Encryption recovery code'],
      [['tr', '<b>Папка</b> · <i>Архив</i>'], '<b>Folder</b> · <i>Archive</i>'],
      // The longest key wins: "Папки сервера" is a key of its own, "Папки" is not.
      [['tr', '☁ Папки сервера'], '☁ Server folders'],
      [['tr', 'Сохраняются настройки папок'], 'Folder settings are being updated'],
      [['tr', '» из списка синхронизаций?\n\nФайлы на компьютере и сервере удалены не будут.'], '” from the sync list?\n\nFiles on this computer and the server will be kept.'],
      [['tr', 'Код восстановления шифрования'], 'Encryption recovery code'],
      [['ui', 'Queue unavailable'], 'Queue unavailable'],
      [['ui', 'Path outside root'], 'The path is outside the selected folder'],
      [['ui', 'Queue unavailable.'], 'Queue unavailable.'],
    ],
    bg: [
      [['tr', 'В очереди'], 'В опашката'],
      [['tr', 'Б'], 'Б'],
      [['ui', 'Local index is busy'], 'Локалният индекс е зает'],
    ],
    uk: [
      [['tr', 'В очереди'], 'У черзі'],
      [['tr', ' ч'], ' год'],
      [['ui', 'Folder settings are being updated'], 'Зберігаються налаштування папок'],
    ],
  };
  for (const [language, table] of Object.entries(cases)) {
    const s = await openPage(suite, { backend: new FakeBackend(), storage: { 'tervox-language': language } });
    await s.backend.waitForCall('session_status');
    const results = await translations(s, table.map(([input]) => input));
    table.forEach(([input, expected], index) => assert.equal(results[index], expected, `${language}: ${input[1]}`));
    assert.equal(await s.page.getAttribute('html', 'lang'), language);
    await s.done();
  }
});

test('an unknown stored language is Russian and is kept until the user picks one', async () => {
  const s = await openPage(suite, { backend: new FakeBackend(), storage: { 'tervox-language': 'de' } });
  await s.backend.waitForCall('session_status');
  assert.equal(await s.page.getAttribute('html', 'lang'), 'ru');
  assert.equal(await s.page.locator('#auth-screen h1').textContent(), 'Вход в аккаунт');
  assert.equal(await s.page.evaluate(() => localStorage.getItem('tervox-language')), 'de');
  await s.done();
});

test('the language menu opens, picks, stores and closes by Escape or a click elsewhere', async () => {
  const s = await openSignedIn(suite, {});
  const toggle = s.page.locator('#language-toggle');
  const menu = s.page.locator('#language-menu');
  assert.equal(await toggle.textContent(), 'RU ▾');
  await toggle.click();
  assert.equal(await menu.isVisible(), true);
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  assert.equal(await s.page.evaluate(() => document.activeElement.dataset.language), 'ru');
  await s.page.keyboard.press('Escape');
  assert.equal(await menu.isVisible(), false);
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'language-toggle');
  await toggle.click();
  await s.page.click('#queue-card');
  assert.equal(await menu.isVisible(), false);
  await toggle.click();
  await menu.getByText('Български').click();
  assert.equal(await menu.isVisible(), false);
  assert.equal(await toggle.textContent(), 'BG ▾');
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'language-toggle');
  assert.equal(await s.page.evaluate(() => localStorage.getItem('tervox-language')), 'bg');
  assert.equal(await s.page.getAttribute('html', 'lang'), 'bg');
  assert.deepEqual(
    await s.page.$$eval('#language-menu button', (buttons) => buttons.map((b) => [b.dataset.language, b.getAttribute('aria-pressed')])),
    [
      ['uk', 'false'],
      ['ru', 'false'],
      ['en', 'false'],
      ['bg', 'true'],
    ],
  );
  await s.page.reload();
  await s.backend.waitForCall('session_status', 2);
  await s.settle();
  assert.equal(await s.page.locator('#add-job').textContent(), '＋ Добавяне на папка');
  await s.done();
});

// A signed-in page showing as much as it can: rows in every state, a running
// queue, a backup, and every dialog's static text.
const RICH = {
  sync_jobs: [
    job({ id: 'a', root_name: 'Alpha', local_path: '/data/alpha', mode: 'SyncVersions', priority: 'high' }),
    job({ id: 'b', root_name: 'Beta', local_path: '/data/beta', status: 'error', last_error: 'Disk full', last_sync_at: null }),
    job({ id: 'c', root_name: 'Gamma', local_path: '/data/gamma', status: 'needs_binding', mode: 'Mirror' }),
    job({ id: 'd', root_name: 'Delta', local_path: '/data/delta', status: 'paused_needs_review', mode: 'FullBackup', encryption: 'Plain' }),
    job({ id: 'e', root_name: 'Epsilon', local_path: '/data/epsilon', remote_root_id: 'shared-e', status: 'conflict' }),
    job({ id: 'f', root_name: 'Zeta', local_path: '/data/zeta', status: 'offline', total_bytes: 0 }),
  ],
  sync_runtime_status: runtime({
    running: true,
    status: 'syncing',
    phase_status: 'syncing',
    message: 'Sending files',
    current_job_id: 'a',
    queued_job_ids: ['f'],
    current_job_total_files: 3,
    current_job_completed_files: 1,
    current_job_total_bytes: 3000,
    current_job_completed_bytes: 1000,
    current_file: 'report.pdf',
    current_file_bytes: 10,
    current_file_total_bytes: 2000,
  }),
  full_backup_status: { ...IDLE_BACKUP, running: true, status: 'copying', message: 'Copying', target_path: '/media/usb/set', current_task: 'Данные', completed_files: 1, total_files: 2 },
  sync_conflicts: [{ path: 'x.txt', reason: 'changed on both sides', remote_copy: null, deletion_fingerprint: null }],
};

// Texts of the page that are not in the table, so that no language changes
// them: each language's own name.
const KEPT_IN_RUSSIAN = ['Українська', 'Русский', 'Български'];

function pageTexts(s) {
  return s.page.evaluate(() => {
    const texts = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement.closest('script, style, #activity-log')) continue;
      const text = node.nodeValue.trim();
      if (text) texts.add(text);
    }
    for (const element of document.body.querySelectorAll('[placeholder], [title], [aria-label]')) {
      for (const name of ['placeholder', 'title', 'aria-label']) {
        const value = element.getAttribute(name)?.trim();
        if (value) texts.add(value);
      }
    }
    return [...texts];
  });
}

test('each language switches the whole page', async () => {
  const s = await openSignedIn(suite, RICH);
  await s.advance(3000);
  await s.page.locator('.job-row[data-job-id="a"] [data-action="decisions"]').click();
  await s.page.locator('#decisions-dialog[open]').waitFor();
  await s.page.keyboard.press('Escape');
  const russian = await pageTexts(s);
  for (const [language, forbidden] of [
    ['en', /[\u0400-\u04ff]/],
    ['uk', /[ыэъё]/i],
    ['bg', /[ыэё]/i],
  ]) {
    await s.page.click('#language-toggle');
    await s.page.click(`#language-menu [data-language="${language}"]`);
    // The decisions dialog is filled anew at each opening, in the language of the moment.
    await s.page.locator('.job-row[data-job-id="a"] [data-action="decisions"]').click();
    await s.page.locator('#decisions-dialog[open]').waitFor();
    await s.page.keyboard.press('Escape');
    await s.advance(500);
    const texts = await pageTexts(s);
    const left = texts.filter((text) => forbidden.test(text) && !KEPT_IN_RUSSIAN.includes(text));
    assert.deepEqual(left, [], `${language}: Russian left`);
    // Every text that was Russian changed, unless the language writes it alike.
    const unchanged = russian.filter((text) => /[а-яё]/i.test(text) && texts.includes(text) && !KEPT_IN_RUSSIAN.includes(text));
    if (language === 'en') assert.deepEqual(unchanged, [], 'en: texts left as they were');
  }
  assert.equal(await s.page.locator('#add-job').textContent(), '＋ Добавяне на папка');
  await s.done();
});

test('English rows, cards and log entries; earlier log entries keep their language', async () => {
  const s = await openSignedIn(suite, { ...RICH, sync_jobs: RICH.sync_jobs.slice(0, 3) });
  await s.advance(3000);
  await s.page.click('#language-toggle');
  await s.page.click('#language-menu [data-language="en"]');
  const first = s.page.locator('.job-row').first();
  assert.equal(await first.locator('.folder-path').textContent(), '/data/alpha · Sync + versions');
  assert.equal(await first.locator('.badge').textContent(), 'Sync');
  assert.equal(
    await first.locator('.progress-text').textContent(),
    '33% · 1000 B of 2.9 KB · Transfer: report.pdf · 10 B of 2.0 KB',
  );
  assert.deepEqual(
    await first.locator('.cell-controls button, .cell-controls label').allTextContents(),
    ['Ⅱ Pause', '■ Stop', '⚙', 'Decisions', ' Auto'],
  );
  assert.equal(await s.page.locator('#queue-progress').textContent(), 'Folders: active 1 · queued 1 · completed: 0');
  assert.equal(await s.page.locator('#backup-count').textContent(), '1 of 2 files · — of —');
  assert.equal(await s.page.locator('.job-row[data-job-id="c"] .badge').textContent(), 'Needs linking');
  const before = await activityMessages(s);
  s.backend.on('sync_jobs', fail('database is locked'));
  await s.advance(10500);
  const log = await activityMessages(s);
  assert.equal(log.at(-1), 'Could not load folders: database is locked');
  assert.deepEqual(log.slice(0, before.length), before);
  assert.ok(before.includes('Полная копия: Copying'));
  await s.done();
});
