// Screenshots of every dialog in both themes at 1100×760, kept under the
// build folder, with the check a look would make: the dialog fits the window
// and nothing inside it is wider than it.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { DIALOGS, DIALOG_ANSWERS, closeDialogs, statusBefore } from '../lib/dialogs.js';
import { pageSuite } from '../lib/harness.js';
import { openSignedIn } from '../lib/page_helpers.js';

const suite = pageSuite();

function dialogFaults(s) {
  return s.page.evaluate(() => {
    const faults = [];
    for (const dialog of document.querySelectorAll('dialog[open]')) {
      const box = dialog.getBoundingClientRect();
      if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) faults.push(`${dialog.id} leaves the window`);
      if (dialog.scrollWidth > dialog.clientWidth) faults.push(`${dialog.id} scrolls sideways`);
      for (const child of dialog.querySelectorAll('*')) {
        const inner = child.getBoundingClientRect();
        if (inner.width > 0 && (inner.left < box.left - 1 || inner.right > box.right + 1)) faults.push(`${child.className || child.tagName} spills out of ${dialog.id}`);
      }
    }
    return faults;
  });
}

for (const theme of ['light', 'dark']) {
  test(`every dialog, ${theme}`, async () => {
    const s = await openSignedIn(suite, DIALOG_ANSWERS, { storage: { 'tervox-theme': theme } });
    for (const [name, open] of DIALOGS) {
      s.backend.on('sync_runtime_status', statusBefore(name));
      await s.advance(500);
      await s.page.evaluate(() => window.scrollTo(0, 0));
      await open(s);
      await s.settle();
      await s.screenshot(`dialog-${name}-${theme}`);
      assert.deepEqual(await dialogFaults(s), [], name);
      await closeDialogs(s);
    }
    await s.done();
  });
}
