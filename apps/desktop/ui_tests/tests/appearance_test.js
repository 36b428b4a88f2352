// The theme, set before the first paint and sent to the window on every load
// and switch, and the style decisions the page's look rests on.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBackend, fail, job, runtime } from '../lib/fake_backend.js';
import { boundWaits, openPage, pageSuite } from '../lib/harness.js';
import { openSignedIn } from '../lib/page_helpers.js';

const suite = pageSuite();

const themeCalls = (s) => s.backend.callsOf('set_app_theme').map((call) => call.args);

test('a stored dark theme is on the document before any module runs', async () => {
  const context = boundWaits(await suite.browser.newContext({ viewport: { width: 1100, height: 760 } }));
  await context.addInitScript(() => localStorage.setItem('tervox-theme', 'dark'));
  const page = await context.newPage();
  // Hold the controller back: what shows now is what the first paint shows.
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await page.route('**/main.js', async (route) => {
    await held;
    await route.continue();
  });
  // A module script holds DOMContentLoaded back, so wait for the parsed body instead.
  await page.goto(`${suite.url}/`, { waitUntil: 'commit' });
  await page.waitForFunction(() => document.getElementById('e2e-dialog') && document.styleSheets.length === 3);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(17, 26, 39)');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.auth-card')).backgroundColor), 'rgb(24, 34, 49)');
  release();
  await context.close();
});

test('an unknown stored theme is light; the window follows the theme on load and on every switch', async () => {
  const s = await openPage(suite, { backend: new FakeBackend(), storage: { 'tervox-theme': 'sepia' } });
  await s.backend.waitForCall('set_app_theme');
  assert.equal(await s.page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.deepEqual(themeCalls(s), [{ theme: 'light' }]);
  const button = s.page.locator('#theme-toggle');
  assert.deepEqual([await button.textContent(), await button.getAttribute('aria-pressed'), await button.getAttribute('title')], ['☀', 'false', 'Светлая']);
  await button.click();
  await s.backend.waitForCall('set_app_theme', 2);
  assert.deepEqual([await button.textContent(), await button.getAttribute('aria-pressed'), await button.getAttribute('title')], ['☾', 'true', 'Тёмная']);
  assert.equal(await s.page.evaluate(() => localStorage.getItem('tervox-theme')), 'dark');
  assert.equal(await s.page.inputValue('#theme'), 'dark');
  // A window that cannot follow changes nothing on the page.
  s.backend.on('set_app_theme', fail('Main window unavailable'));
  await button.click();
  await s.backend.waitForCall('set_app_theme', 3);
  await s.settle();
  assert.equal(await s.page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.deepEqual(themeCalls(s), [{ theme: 'light' }, { theme: 'dark' }, { theme: 'light' }]);
  await s.page.reload();
  await s.backend.waitForCall('set_app_theme', 4);
  assert.deepEqual(themeCalls(s).at(-1), { theme: 'light' });
  // The title follows the language too.
  await s.page.evaluate(() => localStorage.setItem('tervox-language', 'en'));
  await s.page.reload();
  await s.backend.waitForCall('set_app_theme', 5);
  assert.equal(await button.getAttribute('title'), 'Light');
  await s.done();
});

// Computed styles of the page's parts in one theme.
function styles(s) {
  return s.page.evaluate(() => {
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    const badge = (cls) => {
      const b = document.createElement('span');
      b.className = `badge ${cls}`;
      document.body.append(b);
      const c = getComputedStyle(b);
      const value = [c.color, c.backgroundColor];
      b.remove();
      return value;
    };
    return {
      neutral: badge(''),
      good: badge('good'),
      active: badge('active'),
      problem: badge('problem'),
      danger: [style('#stop-queue').color, style('#stop-queue').backgroundColor],
      done: style('.metric-good strong').color,
      attention: style('.metric-problem strong').color,
      surface: style('.card').backgroundColor,
      page: style('body').backgroundColor,
      text: style('body').color,
      scheme: style(':root').colorScheme,
    };
  });
}

test('the colour roles and badges of both themes', async () => {
  const s = await openSignedIn(suite, { sync_runtime_status: runtime({ running: true, status: 'syncing' }) });
  await s.advance(500);
  assert.deepEqual(await styles(s), {
    neutral: ['rgb(105, 119, 139)', 'rgb(239, 242, 246)'],
    good: ['rgb(38, 136, 78)', 'rgb(232, 247, 237)'],
    active: ['rgb(37, 105, 200)', 'rgb(232, 241, 255)'],
    problem: ['rgb(189, 62, 73)', 'rgb(253, 236, 238)'],
    danger: ['rgb(189, 62, 73)', 'rgb(253, 236, 238)'],
    done: 'rgb(37, 135, 77)',
    attention: 'rgb(182, 61, 72)',
    surface: 'rgb(255, 255, 255)',
    page: 'rgb(244, 247, 251)',
    text: 'rgb(24, 34, 53)',
    scheme: 'light',
  });
  await s.page.click('#theme-toggle');
  const dark = await styles(s);
  assert.deepEqual(
    { neutral: dark.neutral, good: dark.good, active: dark.active, problem: dark.problem, danger: dark.danger },
    {
      neutral: ['rgb(212, 223, 235)', 'rgb(48, 63, 81)'],
      good: ['rgb(154, 230, 189)', 'rgb(23, 60, 50)'],
      active: ['rgb(181, 216, 255)', 'rgb(30, 60, 97)'],
      problem: ['rgb(255, 195, 202)', 'rgb(73, 43, 53)'],
      danger: ['rgb(255, 195, 202)', 'rgb(73, 43, 53)'],
    },
  );
  assert.deepEqual([dark.surface, dark.page, dark.text, dark.scheme], ['rgb(24, 34, 49)', 'rgb(17, 26, 39)', 'rgb(230, 237, 247)', 'dark']);
  await s.done();
});

test('progress, focus, hidden, disabled and dialog sizes', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: [job({ id: 'two', mode: 'SyncVersions' })],
    sync_runtime_status: runtime({ running: true, status: 'syncing', phase_status: 'syncing', current_job_id: 'two' }),
  });
  await s.advance(500);
  await s.page.evaluate(async () => (await import('/main.js')).renderJobs(true));
  const found = await s.page.evaluate(() => {
    const track = document.querySelector('.progress-track.indeterminate');
    const bar = track.firstElementChild;
    const t = getComputedStyle(track);
    const b = getComputedStyle(bar);
    const hidden = document.createElement('div');
    hidden.className = 'metric';
    hidden.hidden = true;
    document.body.append(hidden);
    const result = {
      track: [t.height, t.borderRadius, t.overflow],
      bar: [b.animationDuration, b.animationTimingFunction, b.animationIterationCount, Math.round((bar.offsetWidth / track.offsetWidth) * 100)],
      transition: getComputedStyle(document.getElementById('backup-progress')).transition,
      hidden: getComputedStyle(hidden).display,
    };
    const keyframes = [...document.styleSheets]
      .flatMap((sheet) => [...sheet.cssRules])
      .find((rule) => rule.name === bar.getAnimations()[0]?.animationName);
    result.keyframes = [...keyframes.cssRules].map((frame) => frame.style.transform);
    return result;
  });
  assert.deepEqual(found.track, ['6px', '999px', 'hidden']);
  assert.deepEqual(found.bar, ['1.15s', 'ease-in-out', 'infinite', 38]);
  assert.match(found.transition, /width 0\.25s/);
  assert.deepEqual(found.keyframes, ['translateX(-130%)', 'translateX(350%)']);
  assert.equal(found.hidden, 'none');

  // Keyboard focus: a 2px outline offset by 3px.
  await s.page.focus('#folder-search');
  await s.page.keyboard.press('Tab');
  const outline = await s.page.evaluate(() => {
    const c = getComputedStyle(document.activeElement);
    return [document.activeElement.id, c.outlineStyle, c.outlineWidth, c.outlineColor, c.outlineOffset];
  });
  assert.deepEqual(outline, ['sort-folders', 'solid', '2px', 'rgb(76, 156, 255)', '3px']);

  const disabled = async () =>
    s.page.evaluate(() => {
      const button = document.getElementById('stop-full-backup');
      return [getComputedStyle(button).opacity, getComputedStyle(button).cursor];
    });
  assert.deepEqual(await disabled(), ['0.6', 'not-allowed']);
  await s.page.click('#theme-toggle');
  assert.deepEqual(await disabled(), ['0.55', 'not-allowed']);

  const widths = {};
  for (const id of ['job-dialog', 'server-dialog', 'decisions-dialog']) {
    widths[id] = await s.page.evaluate((dialogId) => {
      const dialog = document.getElementById(dialogId);
      dialog.showModal();
      const value = [dialog.getBoundingClientRect().width, getComputedStyle(dialog).borderRadius];
      dialog.close();
      return value;
    }, id);
  }
  assert.deepEqual(widths, { 'job-dialog': [485, '12px'], 'server-dialog': [760, '12px'], 'decisions-dialog': [760, '12px'] });
  await s.page.setViewportSize({ width: 500, height: 700 });
  const narrow = await s.page.evaluate(() => {
    const dialog = document.getElementById('profile-dialog');
    dialog.showModal();
    const width = dialog.getBoundingClientRect().width;
    dialog.close();
    return width;
  });
  assert.equal(narrow, 470);
  await s.done();
});

test('the four width breakpoints', async () => {
  const s = await openSignedIn(suite, { sync_jobs: [job({ id: 'a' })] });
  const layout = () =>
    s.page.evaluate(() => ({
      head: getComputedStyle(document.querySelector('.folder-head')).display,
      columns: getComputedStyle(document.querySelector('.job-row')).gridTemplateColumns.split(' ').length,
      backup: getComputedStyle(document.getElementById('full-backup-card')).flexDirection,
      header: getComputedStyle(document.querySelector('.app-header')).flexDirection,
      actions: getComputedStyle(document.querySelector('.action-row')).justifyContent,
      queue: getComputedStyle(document.getElementById('queue-card')).flexDirection,
      metrics: getComputedStyle(document.querySelector('.metric-strip')).flexWrap,
    }));
  const at = async (width) => {
    await s.page.setViewportSize({ width, height: 800 });
    return layout();
  };
  assert.deepEqual(await at(1051), { head: 'grid', columns: 6, backup: 'row', header: 'row', actions: 'flex-end', queue: 'row', metrics: 'nowrap' });
  assert.deepEqual(await at(1050), { head: 'none', columns: 3, backup: 'row', header: 'row', actions: 'flex-end', queue: 'row', metrics: 'wrap' });
  assert.deepEqual(await at(900), { head: 'none', columns: 3, backup: 'column', header: 'row', actions: 'flex-end', queue: 'row', metrics: 'wrap' });
  assert.deepEqual(await at(700), { head: 'none', columns: 3, backup: 'column', header: 'column', actions: 'flex-start', queue: 'column', metrics: 'wrap' });
  assert.equal((await at(600)).columns, 2);
  await s.done();
});
