// The subfolder tree under a folder row: levels loaded on demand, a mode
// given to a subfolder, and what it refuses.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fail, job, runtime } from '../lib/fake_backend.js';
import { deferred, pageSuite } from '../lib/harness.js';
import { activityMessages, openSignedIn, row } from '../lib/page_helpers.js';

const suite = pageSuite();

const JOBS = [
  job({ id: 'root', root_name: 'Корень', local_path: '/data' }),
  job({ id: 'child', root_name: 'Проекты', local_path: '/data/Проекты', mode: 'SyncVersions' }),
  job({ id: 'shared', root_name: 'Общая', local_path: '/team', remote_root_id: 'shared-9' }),
];

// folder_children answers by job and path.
function children(levels) {
  return (args) => {
    const key = `${args.jobId}:${args.relativePath}`;
    if (!Object.hasOwn(levels, key)) throw `no level ${key}`;
    return levels[key];
  };
}

const LEVELS = {
  'root:': [
    { name: 'Проекты', relative_path: 'Проекты', bytes: 3145728, child_job_id: 'child', mode: 'sync_versions' },
    { name: 'Фото', relative_path: 'Фото', bytes: null, child_job_id: null, mode: null },
    { name: 'Пусто', relative_path: 'Пусто', bytes: 0, child_job_id: null, mode: null },
  ],
  'root:Фото': [{ name: '2024', relative_path: 'Фото/2024', bytes: 1024, child_job_id: null, mode: null }],
  'root:Пусто': [],
  'child:': [{ name: 'alpha', relative_path: 'alpha', bytes: null, child_job_id: null, mode: null }],
  'shared:': [{ name: 'docs', relative_path: 'docs', bytes: 10, child_job_id: null, mode: null }],
  'shared:docs': [{ name: 'inner', relative_path: 'docs/inner', bytes: 10, child_job_id: null, mode: null }],
};

function treeLines(panel) {
  return panel.locator('.tree-line').evaluateAll((lines) =>
    lines.map((line) => ({
      name: line.querySelector('.tree-name').textContent,
      title: line.querySelector('.tree-name').title,
      size: line.querySelector('.tree-size').textContent,
      badge: line.querySelector('.badge')?.textContent ?? null,
      modes: line.querySelector('select') ? [...line.querySelector('select').options].map((o) => `${o.value}:${o.textContent}`) : null,
      apply: line.querySelector('.tree-apply') ? (line.querySelector('.tree-apply').disabled ? 'disabled' : 'enabled') : null,
    })),
  );
}

const panelOf = (s, jobId) => s.page.locator(`.subfolder-panel[data-panel-for="${jobId}"]`);

test('a row opens its tree: sizes from the index, child jobs by their mode, a select for the others', async () => {
  const first = deferred();
  const s = await openSignedIn(suite, {
    sync_jobs: JOBS,
    folder_children: (args) => (args.relativePath === '' && args.jobId === 'root' ? first.promise : children(LEVELS)(args)),
  });
  const toggle = row(s, 'root').locator('.tree-toggle');
  await toggle.click();
  await s.backend.waitForCall('folder_children');
  assert.equal(await toggle.textContent(), '▾');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  const panel = panelOf(s, 'root');
  assert.equal(await panel.evaluate((p) => p.previousElementSibling.dataset.jobId), 'root');
  assert.equal(await panel.locator('.tree-level').textContent(), 'Загрузка серверных папок…');
  assert.equal(
    await panel.locator('.tree-note').textContent(),
    'Размер из индекса · Индекс обновится после проверки.',
  );
  first.resolve(LEVELS['root:']);
  await s.settle();
  assert.deepEqual(s.backend.callsOf('folder_children').map((c) => c.args), [{ jobId: 'root', relativePath: '' }]);
  const modes = ['inherit:Наследовать', 'archive:Архив', 'sync_versions:Синхронизация + версии'];
  assert.deepEqual(await treeLines(panel), [
    { name: 'Проекты', title: 'Проекты', size: '3.0 МБ', badge: 'Синхронизация + версии', modes: null, apply: null },
    { name: 'Фото', title: 'Фото', size: 'Ещё не проверено', badge: null, modes, apply: 'disabled' },
    { name: 'Пусто', title: 'Пусто', size: '—', badge: null, modes, apply: 'disabled' },
  ]);
  // Choosing a mode enables the button and opens the rules; inheriting again disables it.
  const line = panel.locator('.tree-line').nth(1);
  await line.locator('select').selectOption('archive');
  assert.equal(await line.locator('.tree-apply').isEnabled(), true);
  assert.equal(await panel.locator('.tree-rules').evaluate((d) => d.open), true);
  await line.locator('select').selectOption('inherit');
  assert.equal(await line.locator('.tree-apply').isEnabled(), false);

  // Deeper levels: the same job with the entry's path; a child job from its own root.
  await line.locator('.tree-expand').click();
  await s.backend.waitForCall('folder_children', 2);
  await panel.locator('.tree-line').first().locator('.tree-expand').click();
  await s.backend.waitForCall('folder_children', 3);
  await panel.locator('.tree-line').nth(4).locator('.tree-expand').click();
  await s.backend.waitForCall('folder_children', 4);
  await s.settle();
  assert.deepEqual(s.backend.callsOf('folder_children').slice(1).map((c) => c.args), [
    { jobId: 'root', relativePath: 'Фото' },
    { jobId: 'child', relativePath: '' },
    { jobId: 'root', relativePath: 'Пусто' },
  ]);
  assert.deepEqual(
    (await treeLines(panel)).map((l) => l.name),
    ['Проекты', 'alpha', 'Фото', '2024', 'Пусто'],
  );
  assert.match(await panel.locator('.tree-entry').nth(4).locator('.tree-children').textContent(), /^Нет папок для отображения$/);
  // Collapsing empties the level.
  await panel.locator('.tree-line').first().locator('.tree-expand').click();
  assert.deepEqual((await treeLines(panel)).map((l) => l.name), ['Проекты', 'Фото', '2024', 'Пусто']);
  // The row's toggle closes the whole panel.
  await toggle.click();
  assert.equal(await panel.count(), 0);
  assert.equal(await toggle.textContent(), '▸');
  await s.done();
});

test('applying a mode sends it, removes the panel and reloads the folders; refusals are shown in place', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: JOBS,
    folder_children: children(LEVELS),
    set_subfolder_mode: fail('This path overlaps an existing folder job'),
  });
  await row(s, 'root').locator('.tree-toggle').click();
  const panel = panelOf(s, 'root');
  const line = panel.locator('.tree-line').nth(1);
  await line.locator('select').waitFor();
  await line.locator('select').selectOption('sync_versions');
  await line.locator('.tree-apply').click();
  await s.backend.waitForCall('set_subfolder_mode');
  await s.settle();
  assert.equal(await panel.locator('.tree-note').textContent(), 'Путь пересекается с другой настроенной папкой');
  assert.equal(await line.locator('.tree-apply').isEnabled(), true);
  assert.equal(await line.locator('select').isEnabled(), true);

  const held = deferred();
  s.backend.on('set_subfolder_mode', () => held.promise);
  await line.locator('.tree-apply').click();
  await s.backend.waitForCall('set_subfolder_mode', 2);
  assert.equal(await panel.locator('.tree-note').textContent(), 'Подключаем подпапку…');
  assert.equal(await line.locator('.tree-apply').isDisabled(), true);
  assert.equal(await line.locator('select').isDisabled(), true);
  held.resolve('new-child-job');
  await s.backend.waitForCall('sync_jobs', 2);
  await s.settle();
  assert.deepEqual(s.backend.callsOf('set_subfolder_mode').map((c) => c.args), [
    { jobId: 'root', relativePath: 'Фото', mode: 'sync_versions' },
    { jobId: 'root', relativePath: 'Фото', mode: 'sync_versions' },
  ]);
  assert.equal(await panel.count(), 0);
  assert.equal((await activityMessages(s)).at(-1), 'Правило сохранено. Передача не запущена.');
  await s.done();
});

test('nothing is sent while a transfer runs, and a shared folder offers no control at any level', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: JOBS,
    folder_children: children(LEVELS),
    sync_runtime_status: runtime({ running: true, status: 'syncing', current_job_id: 'child' }),
    set_subfolder_mode: null,
  });
  await s.advance(500);
  await row(s, 'root').locator('.tree-toggle').click();
  const panel = panelOf(s, 'root');
  const line = panel.locator('.tree-line').nth(1);
  await line.locator('select').waitFor();
  await line.locator('select').selectOption('archive');
  await line.locator('.tree-apply').click();
  assert.equal(await panel.locator('.tree-note').textContent(), 'Сначала остановите передачу.');
  assert.equal(s.backend.callsOf('set_subfolder_mode').length, 0);

  await row(s, 'shared').locator('.tree-toggle').click();
  const shared = panelOf(s, 'shared');
  await shared.locator('.tree-line').first().waitFor();
  await shared.locator('.tree-expand').first().click();
  await s.backend.waitForCall('folder_children', 3);
  await s.settle();
  assert.deepEqual((await treeLines(shared)).map((l) => [l.name, l.modes, l.apply]), [
    ['docs', null, null],
    ['inner', null, null],
  ]);
  await s.done();
});

test('open panels stay under their rows through redraws; a language change closes them all', async () => {
  const s = await openSignedIn(suite, { sync_jobs: JOBS, folder_children: children(LEVELS) });
  await row(s, 'root').locator('.tree-toggle').click();
  await panelOf(s, 'root').locator('.tree-line').first().waitFor();
  await row(s, 'shared').locator('.tree-toggle').click();
  await panelOf(s, 'shared').locator('.tree-line').first().waitFor();
  // A reload that changes the rows (a new status, a new order) redraws the table.
  s.backend.on('sync_jobs', [{ ...JOBS[2], priority: 'high', status: 'idle' }, JOBS[0], JOBS[1]]);
  s.backend.on('sync_runtime_status', runtime({ status: 'completed' }));
  await s.advance(500);
  assert.deepEqual(
    await s.page.$$eval('#job-list > *', (nodes) => nodes.map((n) => n.dataset.jobId ?? `panel:${n.dataset.panelFor}`)),
    ['shared', 'panel:shared', 'root', 'panel:root', 'child'],
  );
  assert.deepEqual(await s.page.$$eval('.tree-toggle', (buttons) => buttons.map((b) => b.textContent)), ['▾', '▾', '▸']);
  // A panel keeps working after the redraw.
  await panelOf(s, 'root').locator('.tree-line').nth(1).locator('.tree-expand').click();
  await s.backend.waitForCall('folder_children', 3);
  // The theme leaves them open, the language closes them.
  await s.page.click('#theme-toggle');
  assert.equal(await s.page.locator('.subfolder-panel').count(), 2);
  await s.page.click('#language-toggle');
  await s.page.click('#language-menu [data-language="en"]');
  assert.equal(await s.page.locator('.subfolder-panel').count(), 0);
  assert.deepEqual(await s.page.$$eval('.tree-toggle', (buttons) => buttons.map((b) => [b.textContent, b.title])), [
    ['▸', 'Subfolders'],
    ['▸', 'Subfolders'],
    ['▸', 'Subfolders'],
  ]);
  await s.done();
});

test('a level that cannot be read shows why in its place', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: JOBS,
    folder_children: fail('Linked folders are not supported'),
  });
  await row(s, 'root').locator('.tree-toggle').click();
  await s.backend.waitForCall('folder_children');
  await s.settle();
  assert.equal(await panelOf(s, 'root').locator('.tree-level').textContent(), 'Папки-ссылки не поддерживаются');
  s.backend.on('folder_children', fail('Нет доступа'));
  await row(s, 'root').locator('.tree-toggle').click();
  await row(s, 'root').locator('.tree-toggle').click();
  await s.backend.waitForCall('folder_children', 2);
  await s.settle();
  assert.equal(await panelOf(s, 'root').locator('.tree-level').textContent(), 'Нет доступа');
  await s.done();
});
