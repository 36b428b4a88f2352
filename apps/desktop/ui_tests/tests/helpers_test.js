// The controller's pure helpers, as tables of cases run inside the page.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { FakeBackend, job, runtime } from '../lib/fake_backend.js';
import { openPage, startSuite } from '../lib/harness.js';

let suite;
let s;
before(async () => {
  suite = await startSuite();
  s = await openPage(suite, { backend: new FakeBackend() });
  await s.backend.waitForCall('session_status');
});
after(async () => {
  await s.done();
  await suite.close();
});

// Runs helper `name` of main.js over every input.
function run(name, inputs) {
  return s.page.evaluate(
    async ([helper, values]) => {
      const controller = await import('/main.js');
      return values.map((value) => controller[helper](...value));
    },
    [name, inputs],
  );
}

async function table(name, cases) {
  const results = await run(
    name,
    cases.map(([input]) => input),
  );
  cases.forEach(([input, expected], index) => assert.deepEqual(results[index], expected, `${name}(${JSON.stringify(input)})`));
}

test('formatBytes', () =>
  table('formatBytes', [
    [[0], '—'],
    [[undefined], '—'],
    [[''], '—'],
    [[null], '—'],
    [[1], '1 Б'],
    [[1023], '1023 Б'],
    [[1024], '1.0 КБ'],
    [[1536], '1.5 КБ'],
    [[1048576], '1.0 МБ'],
    [[5.5 * 1024 ** 3], '5.5 ГБ'],
    [[3 * 1024 ** 4], '3.0 ТБ'],
    [[2 * 1024 ** 5], '2048.0 ТБ'],
  ]));

test('formatSpeed', () =>
  table('formatSpeed', [
    [[0], '—'],
    [[-5], '—'],
    [[NaN], '—'],
    [[2048], '2.0 КБ/с'],
    [[3.25 * 1024 * 1024], '3.3 МБ/с'],
  ]));

test('formatEta', () =>
  table('formatEta', [
    [[NaN], '—'],
    [[Infinity], '—'],
    [[-1], '—'],
    [[0], '~1 сек'],
    [[0.2], '~1 сек'],
    [[59.4], '~59 сек'],
    [[61], '~2 мин'],
    [[120], '~2 мин'],
    [[3540], '~59 мин'],
    [[3599], '~1 ч'],
    [[3600], '~1 ч'],
    [[3660], '~1 ч 1 мин'],
    [[7261], '~2 ч 2 мин'],
  ]));

test('formatDate, with the origin markers that stand for no sync yet', () =>
  table('formatDate', [
    [[null], 'Ещё не запускалась'],
    [[''], 'Ещё не запускалась'],
    [['desktop'], 'Ещё не запускалась'],
    [['remote-import'], 'Ещё не запускалась'],
    [['remote-attach'], 'Ещё не запускалась'],
    [['legacy-import'], 'Ещё не запускалась'],
    [['не дата'], '—'],
    [['2030-01-05T07:04:09.123Z'], '05.01.2030, 07:04'],
    [['2029-12-31T23:59:00.000Z'], '31.12.2029, 23:59'],
  ]));

test('labelStatus and statusClass', async () => {
  const cases = [
    ['idle', 'Ожидает', ''],
    ['ready', 'Готово', 'good'],
    ['completed', 'Готово', 'good'],
    ['synchronizing', 'Синхронизация', ''],
    ['syncing', 'Синхронизация', 'active'],
    ['preparing', 'Подготовка', 'active'],
    ['waiting_connection', 'Ожидание связи', 'active'],
    ['scanning', 'Поиск файлов', 'active'],
    ['indexing', 'Проверка изменений', 'active'],
    ['reconciling', 'Сверка с сервером', 'active'],
    ['queued', 'В очереди', 'active'],
    ['paused', 'Пауза', ''],
    ['stopped', 'Остановлено', ''],
    ['offline', 'Папка недоступна', 'problem'],
    ['error', 'Ошибка синхронизации', 'problem'],
    ['needs_binding', 'Нужно сопоставить', 'problem'],
    ['conflict', 'Требуется решение', 'problem'],
    ['paused_needs_review', 'Не запускалась после импорта', 'problem'],
    ['toString', 'Ожидает', ''],
    ['something new', 'Ожидает', ''],
  ];
  const labels = await run('labelStatus', cases.map(([status]) => [status]));
  const classes = await run('statusClass', cases.map(([status]) => [status]));
  cases.forEach(([status, label, cls], index) => {
    assert.equal(labels[index], label, status);
    assert.equal(classes[index], cls, status);
  });
});

const CURRENT = { running: true, current_job_id: 'j' };

test('progressFor', () =>
  table('progressFor', [
    // Jobs that are not the current one.
    [[job({ id: 'j', status: 'ready' }), runtime({})], { percent: 100, detail: 'Последняя проверка завершена', indeterminate: false }],
    [[job({ id: 'j', status: 'ready' }), runtime({ running: false, current_job_id: 'j' })], { percent: 100, detail: 'Последняя проверка завершена', indeterminate: false }],
    [[job({ id: 'j', status: 'needs_binding' }), runtime({})], { percent: 0, detail: 'Настройки импортированы. Подтвердите связь с сервером.', indeterminate: false }],
    [[job({ id: 'j', status: 'paused_needs_review' }), runtime({})], { percent: 0, detail: 'Импортировано: проверьте и запустите', indeterminate: false }],
    [[job({ id: 'j', status: 'error', last_error: 'Нет места' }), runtime({})], { percent: 0, detail: 'Нет места', indeterminate: false }],
    [[job({ id: 'j', status: 'error' }), runtime({})], { percent: 0, detail: 'Ошибка прошлой попытки — подробнее в журнале', indeterminate: false }],
    [[job({ id: 'j', status: 'idle' }), runtime({ running: true, current_job_id: 'other' })], { percent: 0, detail: 'Ожидает запуска', indeterminate: false }],
    // The current job before its transfers.
    [[job({ id: 'j' }), runtime({ ...CURRENT, status: 'scanning', phase_status: 'scanning', check_completed: 12, check_bytes: 2048 })], { percent: 0, detail: 'Найдено 12 файлов · 2.0 КБ', indeterminate: true }],
    [[job({ id: 'j' }), runtime({ ...CURRENT, status: 'indexing', phase_status: 'indexing', check_completed: 1, check_total: 3 })], { percent: 33, detail: 'Проверено 1 из 3 файлов', indeterminate: false }],
    [[job({ id: 'j' }), runtime({ ...CURRENT, status: 'reconciling', phase_status: 'reconciling', check_completed: 9, check_total: 4 })], { percent: 100, detail: 'Проверено 9 из 4 файлов', indeterminate: false }],
    [[job({ id: 'j' }), runtime({ ...CURRENT, status: 'indexing', phase_status: 'indexing', check_total: 0 })], { percent: 0, detail: 'Проверка изменений', indeterminate: true }],
    // While a network call waits the phase is kept; the label is the overlay's.
    [[job({ id: 'j' }), runtime({ ...CURRENT, status: 'waiting_connection', phase_status: 'indexing', check_completed: 2, check_total: 4 })], { percent: 50, detail: 'Проверено 2 из 4 файлов', indeterminate: false }],
    [[job({ id: 'j' }), runtime({ ...CURRENT, status: 'preparing', phase_status: '' })], { percent: 0, detail: 'Подготовка', indeterminate: true }],
    // The current job's transfers.
    [[job({ id: 'j', mode: 'SyncVersions' }), runtime({ ...CURRENT, status: 'syncing', phase_status: 'syncing' })], { percent: 0, detail: 'Двусторонний обмен изменениями', indeterminate: true }],
    [[job({ id: 'j', mode: 'Mirror' }), runtime({ ...CURRENT, status: 'syncing', phase_status: 'syncing' })], { percent: 100, detail: 'Изменений для передачи нет', indeterminate: false }],
    [[job({ id: 'j' }), runtime({ ...CURRENT, status: 'syncing', phase_status: 'syncing', current_job_total_files: 4, current_job_completed_files: 1, current_job_total_bytes: 4096, current_job_completed_bytes: 3072 })], { percent: 75, detail: '1 из 4 файлов · 3.0 КБ из 4.0 КБ', indeterminate: false }],
    [[job({ id: 'j' }), runtime({ ...CURRENT, status: 'paused', phase_status: 'syncing', current_job_total_files: 3, current_job_completed_files: 2 })], { percent: 67, detail: '2 из 3 файлов · — из —', indeterminate: false }],
  ]));

test('the speed meter on a fake clock', async () => {
  const results = await s.page.evaluate(async () => {
    const { createSpeedMeter } = await import('/main.js');
    const meter = createSpeedMeter();
    const out = [];
    const measure = (at, bytes, key = 'j|false', paused = false) => {
      const { speed, stable, remaining } = meter.measure(at, key, bytes, 1048576, paused);
      out.push([at, Math.round(speed), stable, Number.isNaN(remaining) ? null : Math.round(remaining)]);
    };
    measure(0, 0);
    measure(1000, 65536); // 64 KiB in 1 s: too little to show
    measure(2000, 131072); // 128 KiB in 2 s
    measure(3000, 262144); // 256 KiB in 3 s: smoothed
    for (let at = 4000; at <= 12000; at += 1000) measure(at, 262144); // the bytes stop
    measure(13000, 262144, 'j|true', true); // paused: measured afresh
    measure(14000, 524288, 'j|true', true);
    return out;
  });
  const speed = (row) => row[1];
  assert.deepEqual(results[0], [0, 0, false, null]);
  assert.deepEqual(results[1], [1000, 0, false, null]);
  assert.deepEqual(results[2], [2000, 65536, true, 14]);
  // 0.65 × 65536 + 0.35 × 87381
  assert.deepEqual(results[3], [3000, 73182, true, 11]);
  // The 15 s window still covers the growth, so the speed goes on being
  // refreshed with what the window shows...
  assert.ok(results.slice(4, 13).every((row) => speed(row) > 0 && row[2]));
  // ...and a new measurement (a pause) starts from nothing, not stable.
  assert.deepEqual(results[13], [13000, 0, false, null]);
  assert.deepEqual(results[14].slice(1, 3), [262144, false]);
});

test('the speed drops 6 s after the window last showed enough progress', async () => {
  const results = await s.page.evaluate(async () => {
    const { createSpeedMeter } = await import('/main.js');
    const meter = createSpeedMeter();
    const shown = [];
    meter.measure(0, 'k|false', 0, 0, false);
    meter.measure(1000, 'k|false', 1048576, 0, false);
    // No bytes after that; samples older than 15 s leave the window.
    for (let at = 2000; at <= 24000; at += 1000) shown.push([at, meter.measure(at, 'k|false', 1048576, 0, false).speed > 0]);
    return shown;
  });
  const lastShown = results.filter(([, shown]) => shown).at(-1)[0];
  // The window holds the growth until 15 s after the first sample (15000),
  // the shown speed then lasts 6 s more.
  assert.equal(lastShown, 21000);
  assert.ok(results.filter(([at]) => at > 21000).every(([, shown]) => !shown));
});

test('orderedJobIds sorts by priority, then by name in the locale, and puts a chosen id first', async () => {
  const ids = await s.page.evaluate(async () => {
    const { dashboard, orderedJobIds, priorityFor } = await import('/main.js');
    const saved = dashboard.latestJobs;
    dashboard.latestJobs = [
      { id: 'a', root_name: 'ёлка', priority: 'low' },
      { id: 'b', root_name: 'Яблоко', priority: 'medium' },
      { id: 'c', root_name: 'арбуз', priority: 'medium' },
      { id: 'd', root_name: 'Бочка', priority: 'high' },
      { id: 'e', root_name: 'жёлудь' },
    ];
    const result = [orderedJobIds(), orderedJobIds('a'), orderedJobIds('d'), priorityFor('e'), priorityFor('zzz'), priorityFor('a')];
    dashboard.latestJobs = saved;
    return result;
  });
  assert.deepEqual(ids, [
    ['d', 'c', 'e', 'b', 'a'],
    ['a', 'd', 'c', 'e', 'b'],
    ['d', 'c', 'e', 'b', 'a'],
    'medium',
    'medium',
    'low',
  ]);
});

test('escapeHtml escapes the five markup characters', async () => {
  await table('escapeHtml', [
    [[`<img src=x onerror="alert('1')"> & more`], '&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt; &amp; more'],
    [[null], ''],
    [[42], '42'],
  ]);
});
