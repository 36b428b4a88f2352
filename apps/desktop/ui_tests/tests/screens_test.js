// Screenshots of the screens in both themes and at each width breakpoint,
// kept under the build folder, with the layout checks a look would make:
// nothing wider than the window, no cell spilling into its neighbour.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBackend } from '../lib/fake_backend.js';
import { BUSY_ACCOUNT } from '../lib/fixtures.js';
import { openPage, pageSuite } from '../lib/harness.js';
import { openSignedIn } from '../lib/page_helpers.js';

const suite = pageSuite();

// Elements whose box leaves their parent's box, and a page wider than the window.
function layoutFaults(s) {
  return s.page.evaluate(() => {
    const faults = [];
    if (document.scrollingElement.scrollWidth > window.innerWidth) {
      faults.push(`page ${document.scrollingElement.scrollWidth}px wide in ${window.innerWidth}px`);
    }
    const cells = document.querySelectorAll('.job-row > *, .metric, .account-area > *, .action-row > *');
    for (const cell of cells) {
      const box = cell.getBoundingClientRect();
      for (const child of cell.querySelectorAll('*')) {
        const inner = child.getBoundingClientRect();
        if (inner.width === 0) continue;
        if (inner.left < box.left - 1 || inner.right > box.right + 1) {
          faults.push(`${child.className || child.tagName} spills out of ${cell.className || cell.id}`);
        }
      }
    }
    const rows = [...document.querySelectorAll('.job-row')];
    for (const row of rows) {
      const parts = [...row.children].map((c) => c.getBoundingClientRect());
      for (let i = 0; i < parts.length; i++) {
        for (let j = i + 1; j < parts.length; j++) {
          const a = parts[i];
          const b = parts[j];
          const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
          if (overlap) faults.push(`cells ${i} and ${j} of ${row.dataset.jobId} overlap`);
        }
      }
    }
    return faults;
  });
}

for (const theme of ['light', 'dark']) {
  test(`sign-in screen, ${theme}`, async () => {
    const s = await openPage(suite, { backend: new FakeBackend(), storage: { 'tervox-theme': theme } });
    await s.backend.waitForCall('session_status');
    await s.settle();
    await s.screenshot(`signin-${theme}`);
    assert.deepEqual(await layoutFaults(s), []);
    await s.done();
  });

  test(`dashboard, ${theme}, 1100×760`, async () => {
    const s = await openSignedIn(suite, BUSY_ACCOUNT, { storage: { 'tervox-theme': theme } });
    await s.advance(3000);
    await s.screenshot(`dashboard-${theme}`);
    assert.deepEqual(await layoutFaults(s), []);
    await s.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await s.screenshot(`dashboard-${theme}-end`);
    await s.done();
  });
}

test('dashboard at each width breakpoint and around it', async () => {
  const s = await openSignedIn(suite, BUSY_ACCOUNT, { viewport: { width: 1400, height: 900 } });
  await s.advance(3000);
  for (const width of [1400, 1051, 1050, 900, 700, 600, 420]) {
    await s.page.setViewportSize({ width, height: 900 });
    await s.settle();
    await s.screenshot(`dashboard-width-${width}`);
    assert.deepEqual(await layoutFaults(s), [], `${width}px`);
  }
  await s.done();
});

test('dashboard in English, Ukrainian and Bulgarian', async () => {
  const s = await openSignedIn(suite, BUSY_ACCOUNT);
  await s.advance(3000);
  for (const language of ['en', 'uk', 'bg']) {
    await s.page.click('#language-toggle');
    await s.page.click(`#language-menu [data-language="${language}"]`);
    await s.settle();
    await s.screenshot(`dashboard-${language}`);
    assert.deepEqual(await layoutFaults(s), [], language);
  }
  await s.done();
});

test('an empty account', async () => {
  const s = await openSignedIn(suite, {});
  await s.screenshot('dashboard-empty');
  assert.deepEqual(await layoutFaults(s), []);
  await s.done();
});
