// Every text of the page is whole, in each of the four languages, at the
// default window of 1100×760 and at the narrowest of 360 px: on the sign-in
// screen, the dashboard with a running queue (its remaining time included)
// and a backup, and in every dialog. A text is clipped when its element cuts
// it (wider content than box under a hidden overflow) or when it reaches out
// of an ancestor that cuts, or to the left of the page, where no scrolling
// brings it back. A text that starts with the whole value its title shows (a
// folder's name or path, a progress line) may end in an ellipsis. While a
// dialog is open only the dialog is looked at: it covers the rest.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBackend } from '../lib/fake_backend.js';
import { DIALOGS, DIALOG_ANSWERS, closeDialogs, statusBefore } from '../lib/dialogs.js';
import { BUSY_ACCOUNT } from '../lib/fixtures.js';
import { openPage, pageSuite } from '../lib/harness.js';
import { openSignedIn } from '../lib/page_helpers.js';

const suite = pageSuite();

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

// A queue moving 1 MiB a poll, about three hours from its end.
function movingQueue() {
  let done = 0;
  return () => {
    done += MIB;
    return { ...BUSY_ACCOUNT.sync_runtime_status, current_job_completed_bytes: done, current_job_total_bytes: 22 * GIB };
  };
}

const ANSWERS = {
  ...DIALOG_ANSWERS,
  folder_children: [
    { name: 'Отчёты', relative_path: 'Отчёты', bytes: 3145728, child_job_id: null, mode: null },
    { name: 'Проекты', relative_path: 'Проекты', bytes: null, child_job_id: 'child', mode: 'sync_versions' },
  ],
  // Every way of unlocking the key, the longest labels among them.
  recover_master_key: { ready: false, requires_confirmation: true, methods: ['email', 'totp', 'local-recovery', 'local-passphrase'] },
};

// The texts of the page that are cut, each named by its element and text.
function clippedTexts(s) {
  return s.page.evaluate(() => {
    const cuts = (style) => style.overflowX === 'hidden' || style.overflowX === 'clip';
    const found = [];
    const dialogs = document.querySelectorAll('dialog[open]');
    const root = dialogs.length ? dialogs[dialogs.length - 1] : document.body;
    const elements = [...root.querySelectorAll('*')].filter(
      (element) =>
        element.getClientRects().length > 0 &&
        !element.closest('script, style, textarea, select, input, option, [hidden]') &&
        [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.nodeValue.trim() !== ''),
    );
    for (const element of elements) {
      const shown = element.textContent.trim();
      const title = element.getAttribute('title');
      if (title && element.textContent.startsWith(title)) continue;
      const name = `${element.id ? `#${element.id}` : element.tagName.toLowerCase()}${element.className && typeof element.className === 'string' ? `.${element.className.split(' ').join('.')}` : ''} "${shown.slice(0, 60)}"`;
      const box = element.getBoundingClientRect();
      const style = getComputedStyle(element);
      if (cuts(style) && element.scrollWidth > element.clientWidth + 1) {
        found.push(`${name} is cut (${element.scrollWidth} > ${element.clientWidth})`);
        continue;
      }
      if (box.left + scrollX < -1) {
        found.push(`${name} starts left of the page`);
        continue;
      }
      for (let parent = element.parentElement; parent; parent = parent.parentElement) {
        const parentStyle = getComputedStyle(parent);
        if (parentStyle.overflowX === 'visible') continue;
        const outer = parent.getBoundingClientRect();
        const left = cuts(parentStyle) ? outer.left : outer.left - parent.scrollLeft;
        const right = cuts(parentStyle) ? outer.right : Infinity;
        if (box.left < left - 1 || box.right > right + 1) {
          found.push(`${name} reaches out of ${parent.id || parent.className || parent.tagName}`);
          break;
        }
      }
    }
    return found;
  });
}

const LANGUAGES = ['ru', 'uk', 'en', 'bg'];
const WIDTHS = [
  { width: 1100, height: 760 },
  { width: 360, height: 760 },
];

for (const viewport of WIDTHS) {
  for (const language of LANGUAGES) {
    test(`every text is whole at ${viewport.width} px in ${language}`, async () => {
      const options = { viewport, storage: { 'tervox-language': language } };
      const faults = [];
      const look = async (s, name) => {
        await s.page.evaluate(() => window.scrollTo(0, 0));
        await s.screenshot(`whole-${name}-${viewport.width}-${language}`);
        for (const fault of await clippedTexts(s)) faults.push(`${name}: ${fault}`);
      };

      const signIn = await openPage(suite, {
        ...options,
        backend: new FakeBackend({ login: { requires_2fa: true, methods: ['email', 'totp', 'recovery'] } }),
      });
      await signIn.backend.waitForCall('session_status');
      await signIn.settle();
      await look(signIn, 'sign-in');
      await signIn.page.fill('#email', 'anna.petrova@example.test');
      await signIn.page.fill('#login-password', 'secret');
      await signIn.page.click('#login-form [type="submit"]');
      await signIn.page.locator('#login-confirmation:not([hidden])').waitFor();
      await look(signIn, 'sign-in-code');
      await signIn.done();

      const s = await openSignedIn(suite, { ...ANSWERS, sync_runtime_status: movingQueue() }, options);
      await s.advance(6000);
      assert.match(await s.page.locator('#stat-eta').textContent(), /^~\d \S+ \d+ \S+$/);
      await look(s, 'dashboard');
      await s.page.locator('.job-row[data-job-id="docs"] .tree-toggle').click();
      await s.settle();
      await look(s, 'dashboard-tree');
      for (const [name, open] of DIALOGS) {
        s.backend.on('sync_runtime_status', statusBefore(name));
        await s.advance(500);
        await open(s);
        await s.settle();
        await look(s, `dialog-${name}`);
        await closeDialogs(s);
      }
      assert.deepEqual(faults, []);
      await s.done();
    });
  }
}
