// Names, paths and back-end texts with bidirectional controls: each is
// isolated from the text the page puts around it, and each component of a
// path from the rest of its path. Checked by the rendered text: per line,
// every character outside an inserted value and every value as a whole keep
// their logical order from left to right (the value's own characters may be
// reordered by its own controls, nothing else may). The values of a path are
// its components that hold a control; its other characters are each held to
// their place.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { job, runtime } from '../lib/fake_backend.js';
import { REPO, pageSuite } from '../lib/harness.js';
import { activityMessages, openSignedIn, row } from '../lib/page_helpers.js';

const suite = pageSuite();

// The cases the back end's isolation is held to as well.
const ISOLATION_CASES = JSON.parse(
  fs.readFileSync(path.join(REPO, 'drive-core/foundation/tests/bidi_isolation_cases.json'), 'utf8'),
);

// A right-to-left override that would turn "fdp.exe" into "exe.pdf" and the
// rest of its line with it; the others try to leave an isolation early
// (an unmatched U+2069), keep it open (unclosed U+2066, U+2067, U+2068) or
// pull the text after them to the right (U+200F).
const OVERRIDE = 'Счёт\u202Efdp.exe';
const CLOSES_EARLY = 'x\u2069\u202Eabc';
const LEFT_OPEN = 'y\u2066\u2067\u202Eпапка';
const ISOLATE_LEFT_OPEN = '\u2068z\u202Eплан\u200F';
const MARK = 'Отчёт\u200F 2030';
const ERROR = 'Нет доступа\u2069\u202E к диску 42';

// In the page: where the rendered text breaks the logical order. `selector`
// names an element; else `shown` is rendered in a probe element with the
// font of `fontOf` (for texts that have no element of their own: the log's
// lines, tooltips, the confirmation question). `values` are the inserted
// values. Answers a list of problems, empty when the order holds.
function orderProblems({ selector, shown, fontOf, values }) {
  const CONTROL = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\s]/;
  let element = selector ? document.querySelector(selector) : null;
  let probe = null;
  if (!element && selector) return [`no element ${selector}`];
  if (!element) {
    probe = document.createElement('div');
    const font = getComputedStyle(document.querySelector(fontOf ?? 'body')).font;
    probe.style.cssText = `position:fixed;left:0;top:0;white-space:pre;direction:ltr;font:${font}`;
    probe.textContent = shown;
    document.body.append(probe);
    element = probe;
  }
  try {
    const chars = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    let offset = 0;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; ) {
        const ch = String.fromCodePoint(node.data.codePointAt(i));
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + ch.length);
        const rect = range.getClientRects()[0];
        if (rect && rect.width > 0 && !CONTROL.test(ch)) chars.push({ index: offset + i, ch, rect });
        i += ch.length;
      }
      offset += node.data.length;
    }
    // Each character's unit: its value's occurrence, or itself.
    const text = element.textContent;
    const owner = new Array(text.length).fill(-1);
    const problems = [];
    let occurrence = 0;
    for (const value of [...values].sort((a, b) => b.length - a.length)) {
      let found = false;
      for (let at = text.indexOf(value); at >= 0; at = text.indexOf(value, at + value.length)) {
        if (owner.slice(at, at + value.length).some((o) => o !== -1)) continue;
        owner.fill(occurrence, at, at + value.length);
        occurrence += 1;
        found = true;
      }
      if (!found) problems.push(`${JSON.stringify(value)} is not shown in ${JSON.stringify(text)}`);
    }
    const units = [];
    let previous = null;
    for (const c of chars) {
      const sameLine = previous && c.rect.top < previous.rect.bottom && c.rect.bottom > previous.rect.top;
      const key = owner[c.index] === -1 ? `c${c.index}` : `v${owner[c.index]}`;
      const last = units[units.length - 1];
      if (sameLine && last.key === key) {
        last.left = Math.min(last.left, c.rect.left);
        last.right = Math.max(last.right, c.rect.right);
        last.text += c.ch;
      } else {
        units.push({ key, left: c.rect.left, right: c.rect.right, text: c.ch, newLine: !sameLine });
      }
      previous = c;
    }
    for (let k = 1; k < units.length; k++) {
      const [a, b] = [units[k - 1], units[k]];
      if (b.newLine) continue;
      if (a.right > b.left + 1) {
        problems.push(`${JSON.stringify(a.text)} is drawn right of ${JSON.stringify(b.text)} in ${JSON.stringify(text)}`);
      }
    }
    return problems;
  } finally {
    probe?.remove();
  }
}

async function assertOrder(s, what, target) {
  const problems = await s.page.evaluate(orderProblems, target);
  assert.deepEqual(problems, [], what);
}

// The log's lines as its text area shows them.
async function logLines(s, containing) {
  const lines = (await s.page.inputValue('#activity-log')).split('\n');
  return lines.filter((line) => line.includes(containing));
}

const RUNNING = job({
  id: 'run',
  root_name: CLOSES_EARLY,
  local_path: `/srv/${LEFT_OPEN}`,
  mode: 'SyncVersions',
});
const FAILED = job({
  id: 'bad',
  root_name: OVERRIDE,
  local_path: `/home/anna/${OVERRIDE}`,
  status: 'error',
  last_error: ERROR,
});
const FILE_PARTS = [ISOLATE_LEFT_OPEN, MARK];
const FILE = FILE_PARTS.join('/');

const ANSWERS = {
  sync_jobs: [RUNNING, FAILED],
  sync_runtime_status: runtime({
    running: true,
    status: 'syncing',
    phase_status: 'syncing',
    current_job_id: 'run',
    current_job_total_files: 10,
    current_job_completed_files: 3,
    current_job_completed_bytes: 3 * 1048576,
    current_job_total_bytes: 10 * 1048576,
    current_file: FILE,
    current_file_bytes: 1024,
    current_file_total_bytes: 4096,
  }),
};

test('the table, the queue title, the running row and their tooltips keep the text around names in order', async () => {
  const s = await openSignedIn(suite, ANSWERS);
  await s.until(() => document.querySelector('.job-row[data-job-id="run"] .progress-text')?.textContent.includes('Передача'));
  const bad = '.job-row[data-job-id="bad"]';
  const running = '.job-row[data-job-id="run"]';
  await assertOrder(s, 'a folder row', { selector: bad, values: [OVERRIDE, ERROR] });
  await assertOrder(s, "a folder's path line", { selector: `${bad} .folder-path`, values: [OVERRIDE] });
  await assertOrder(s, 'a folder error', { selector: `${bad} .progress-text`, values: [ERROR] });
  await assertOrder(s, 'the running row', { selector: running, values: [CLOSES_EARLY, LEFT_OPEN, ...FILE_PARTS] });
  await assertOrder(s, 'the transfer line', { selector: `${running} .progress-text`, values: FILE_PARTS });
  await assertOrder(s, 'the queue title', { selector: '#queue-title', values: [LEFT_OPEN, ...FILE_PARTS] });
  for (const [what, selector, values] of [
    ['the name tooltip', `${bad} .folder-name`, [OVERRIDE]],
    ['the path tooltip', `${bad} .folder-path`, [OVERRIDE]],
    ['the error tooltip', `${bad} .progress-text`, [ERROR]],
    ['the transfer tooltip', `${running} .progress-text`, FILE_PARTS],
  ]) {
    const shown = await s.page.locator(selector).getAttribute('title');
    await assertOrder(s, what, { shown: `«${shown}» ${what}`, fontOf: selector, values });
  }
  // The text is shown whole: every character of the values is there.
  assert.ok((await row(s, 'bad').locator('.folder-name').textContent()).includes(OVERRIDE));
  const title = await s.page.locator('#queue-title').textContent();
  for (const part of ['/srv/', LEFT_OPEN, ...FILE_PARTS, ' · 4.0 КБ']) assert.ok(title.includes(part), title);
  await s.screenshot('bidi-names-table');
  await s.done();
});

test('the settings sub-line, the delete question and the log keep the text around names in order', async () => {
  const s = await openSignedIn(suite, { ...ANSWERS, sync_runtime_status: runtime({}), delete_sync_job: null });
  await s.until(() => document.querySelector('#activity-log').value.includes('Ошибка «'));
  await row(s, 'bad').locator('[data-action="settings"]').click();
  await assertOrder(s, 'the settings sub-line', { selector: '#settings-folder-name', values: [OVERRIDE] });
  await s.screenshot('bidi-names-settings');
  const questions = [];
  s.page.on('dialog', (dialog) => {
    questions.push(dialog.message());
    dialog.accept();
  });
  await s.page.click('#delete-job');
  await s.backend.waitForCall('delete_sync_job');
  await s.settle();
  assert.equal(questions.length, 1);
  await assertOrder(s, 'the delete question', { shown: questions[0], values: [OVERRIDE] });
  const [failure] = await logLines(s, 'Ошибка «');
  await assertOrder(s, "the log's folder error", { shown: failure, fontOf: '#activity-log', values: [OVERRIDE, ERROR] });
  const [deleted] = await logLines(s, 'удалена из списка');
  await assertOrder(s, "the log's deletion", { shown: deleted, fontOf: '#activity-log', values: [OVERRIDE] });
  // The stored entry holds every character of the name and of the error.
  const stored = (await activityMessages(s)).find((message) => message.startsWith('Ошибка «'));
  for (const value of [OVERRIDE, ERROR]) assert.ok(stored.includes(value), stored);
  await s.screenshot('bidi-names-log');
  await s.done();
});

test('a decision on a file with direction controls keeps the dialog and its log entry in order', async () => {
  const parts = [CLOSES_EARLY, OVERRIDE];
  const filePath = parts.join('/');
  const s = await openSignedIn(suite, {
    sync_jobs: [FAILED],
    sync_conflicts: [
      { path: filePath, reason: 'Файл изменён на компьютере и на сервере', remote_copy: 'copy', deletion_fingerprint: null },
      { path: LEFT_OPEN, reason: ERROR, remote_copy: 'copy', deletion_fingerprint: null },
    ],
    resolve_sync_conflict: (args) => {
      if (args.path === LEFT_OPEN) throw ERROR;
      return null;
    },
  });
  await row(s, 'bad').locator('[data-action="decisions"]').click();
  await s.page.locator('#decisions-dialog .decision').first().waitFor();
  await assertOrder(s, 'a decision', { selector: '#decisions-dialog .decision', values: parts });
  await assertOrder(s, "a decision's reason", {
    selector: '#decisions-dialog .decision:nth-child(2)',
    values: [LEFT_OPEN, ERROR],
  });
  await s.page.locator('#decisions-dialog .decision').first().getByText('Оставить локальную').click();
  await s.backend.waitForCall('resolve_sync_conflict');
  await s.settle();
  await s.page.locator('#decisions-dialog .decision:nth-child(2)').getByText('Оставить локальную').click();
  await s.backend.waitForCall('resolve_sync_conflict', 2);
  await s.settle();
  await assertOrder(s, "the dialog's error line", { selector: '#decisions-dialog .decisions-error', values: [ERROR] });
  await s.screenshot('bidi-names-decisions');
  await s.page.click('#decisions-dialog [data-close]');
  const [saved] = await logLines(s, 'Решение сохранено');
  await assertOrder(s, "the log's decision", { shown: saved, fontOf: '#activity-log', values: parts });
  await s.done();
});

test("another computer's server folder keeps the list, the attach dialog and the log in order", async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: [],
    remote_roots: [{ id: 'r-1', name: OVERRIDE, mode: 'sync', device_count: 2, current_device_bound: false, last_sync_at: null }],
  });
  await s.page.click('#server-folders');
  await s.page.locator('#remote-roots .root-card').waitFor();
  await assertOrder(s, 'a server folder', { selector: '#remote-roots .root-card', values: [OVERRIDE] });
  await s.page.locator('#remote-roots [data-attach]').click();
  await assertOrder(s, "the attach dialog's sub-line", { selector: '#attach-root-name', values: [OVERRIDE] });
  await s.screenshot('bidi-names-attach');
  await s.page.click('#cancel-attach');
  // A failed load shows the service's text isolated, in its line and in the log.
  s.backend.on('remote_roots', () => {
    throw ERROR;
  });
  await s.page.click('#close-server-folders');
  await s.page.click('#server-folders');
  await s.backend.waitForCall('remote_roots', 2);
  await s.settle();
  await assertOrder(s, "the server folders' error line", { selector: '#server-folders-error', values: [ERROR] });
  // The error ends its log line: a text after it shows that it would not
  // reorder what follows either.
  const [failed] = await logLines(s, 'Не удалось получить серверные папки');
  await assertOrder(s, "the log's server error", { shown: `${failed} ·`, fontOf: '#activity-log', values: [ERROR] });
  await s.done();
});

// A direction control in one folder's name of a path: the components after
// it keep their order. Isolated as one value, the folder «Отчёты» inside
// «Счёт» + U+202E + «fdp.exe» read «/home/anna/СчётытёчтО/exe.pdf», and the
// file «новогод.txt» in «сканы» + U+202E + «cod.exe» read
// «сканыtxt.договон/exe.doc».
const PARENT = 'Счёт\u202Efdp.exe';
const SCANS = 'сканы\u202Ecod.exe';
const NESTED = job({
  id: 'nested',
  root_name: 'Отчёты',
  local_path: `/home/anna/${PARENT}/Отчёты`,
  mode: 'SyncVersions',
  remote_root_id: 'r-nested',
});
const NESTED_FILE = `${SCANS}/новогод.txt`;
const FSI = '\u2068';
const PDI = '\u2069';

test("a direction control in a parent folder's name leaves the rest of the path in order in the table, queue and settings", async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: [NESTED],
    sync_runtime_status: runtime({
      running: true,
      status: 'syncing',
      phase_status: 'syncing',
      current_job_id: 'nested',
      current_job_total_files: 2,
      current_job_completed_files: 1,
      current_job_completed_bytes: 1024,
      current_job_total_bytes: 4096,
      current_file: NESTED_FILE,
      current_file_bytes: 512,
      current_file_total_bytes: 2048,
    }),
  });
  const nested = '.job-row[data-job-id="nested"]';
  await s.until(() => document.querySelector('.job-row[data-job-id="nested"] .progress-text')?.textContent.includes('Передача'));
  await assertOrder(s, "the folder's path line", { selector: `${nested} .folder-path`, values: [PARENT] });
  // The separators stand outside the isolates; the plain components are as they are.
  assert.equal(
    await s.page.locator(`${nested} .folder-path`).textContent(),
    `/home/anna/${FSI}${PARENT}${PDI}/Отчёты · Синхронизация + версии`,
  );
  await assertOrder(s, 'the transfer line', { selector: `${nested} .progress-text`, values: [SCANS] });
  await assertOrder(s, 'the queue title', { selector: '#queue-title', values: [PARENT, SCANS] });
  for (const [what, selector, values] of [
    ['the path tooltip', `${nested} .folder-path`, [PARENT]],
    ['the transfer tooltip', `${nested} .progress-text`, [SCANS]],
  ]) {
    const shown = await s.page.locator(selector).getAttribute('title');
    await assertOrder(s, what, { shown: `«${shown}» ${what}`, fontOf: selector, values });
  }
  await s.screenshot('bidi-paths-table');
  await row(s, 'nested').locator('[data-action="settings"]').click();
  await assertOrder(s, 'the settings sub-line', { selector: '#settings-folder-name', values: [PARENT] });
  await s.screenshot('bidi-paths-settings');
  await s.done();
});

test("a direction control in a parent folder's name leaves the rest of the path in order in decisions, the log and the lists", async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: [NESTED],
    sync_conflicts: [
      { path: NESTED_FILE, reason: 'Файл изменён на компьютере и на сервере', remote_copy: 'copy', deletion_fingerprint: null },
    ],
    resolve_sync_conflict: null,
    remote_roots: [
      { id: 'r-nested', name: 'Отчёты', mode: 'sync', device_count: 1, current_device_bound: true, last_sync_at: null },
    ],
    folder_children: (args) =>
      args.relativePath === ''
        ? [{ name: SCANS, relative_path: SCANS, bytes: 10, child_job_id: null, mode: null }]
        : [{ name: 'Сканы 2030', relative_path: `${SCANS}/Сканы 2030`, bytes: 10, child_job_id: null, mode: null }],
  });
  await row(s, 'nested').locator('[data-action="decisions"]').click();
  await s.page.locator('#decisions-dialog .decision').first().waitFor();
  await assertOrder(s, 'a decision', { selector: '#decisions-dialog .decision', values: [SCANS] });
  assert.equal(await s.page.locator('#decisions-dialog .decision-path').textContent(), `${FSI}${SCANS}${PDI}/новогод.txt`);
  await s.page.locator('#decisions-dialog .decision').getByText('Оставить локальную').click();
  await s.backend.waitForCall('resolve_sync_conflict');
  await s.settle();
  await s.screenshot('bidi-paths-decisions');
  await s.page.click('#decisions-dialog [data-close]');
  const [saved] = await logLines(s, 'Решение сохранено');
  await assertOrder(s, "the log's decision", { shown: saved, fontOf: '#activity-log', values: [SCANS] });
  // The subfolder tree names a subfolder's path in its tooltip.
  await row(s, 'nested').locator('.tree-toggle').click();
  await s.page.locator('.subfolder-panel .tree-expand').first().click();
  const inner = s.page.locator('.subfolder-panel .tree-children .tree-name');
  await inner.waitFor();
  await assertOrder(s, "a subfolder's tooltip", { shown: `«${await inner.getAttribute('title')}» путь`, values: [SCANS] });
  await s.page.click('#server-folders');
  await s.page.locator('#remote-roots .root-card').waitFor();
  await assertOrder(s, "a server folder's local path", { selector: '#remote-roots .root-card small', values: [PARENT] });
  await s.screenshot('bidi-paths-server-folders');
  await s.done();
});

// The back end's table (foundation's bidi_isolation_cases.json): a name the
// back end quotes into the queue's error and the one the page quotes into a
// folder's error are one text, so the log shows it once; so are the paths.
test('isolate marks each line and balances the isolates of the value itself; isolatePath each component', async () => {
  const s = await openSignedIn(suite, {});
  for (const [table, helper] of [
    ['values', 'isolate'],
    ['paths', 'isolatePath'],
  ]) {
    const cases = ISOLATION_CASES[table];
    const results = await s.page.evaluate(
      async ([name, inputs]) => {
        const quote = (await import('/main.js'))[name];
        return inputs.map((input) => quote(input));
      },
      [helper, cases.map(([input]) => input)],
    );
    cases.forEach(([input, expected, what], index) => {
      assert.equal(results[index], expected, `${helper}, ${what}: ${JSON.stringify(input)}`);
    });
  }
  await s.done();
});
