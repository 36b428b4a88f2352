// Loading the page: the document before any script, the policy it runs
// under, and a start-up without a console error.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBackend } from '../lib/fake_backend.js';
import { openPage, pageSuite } from '../lib/harness.js';

const suite = pageSuite();

test('before any script runs the sign-in screen shows and the title is the built-in one', async () => {
  const s = await openPage(suite, { javaScript: false });
  assert.equal(await s.page.title(), 'Tervox Sync v0.7.7');
  assert.equal(await s.page.locator('#auth-screen').isVisible(), true);
  assert.equal(await s.page.locator('#dashboard').isVisible(), false);
  assert.equal(await s.page.locator('#app-title').textContent(), 'Tervox Sync v0.7.7');
  assert.equal(await s.page.getAttribute('html', 'lang'), 'ru');
  await s.done();
});

test('the page starts under its policy without a console error and shows the version it reads', async () => {
  const backend = new FakeBackend({ app_version: '0.7.9' });
  const s = await openPage(suite, { backend });
  await s.until(() => document.title === 'Tervox Sync v0.7.9');
  assert.equal(await s.page.locator('#app-version').textContent(), 'v0.7.9');
  assert.equal(await s.page.locator('#app-title').textContent(), 'Tervox Sync v0.7.9');
  assert.equal(await s.page.locator('#auth-screen').isVisible(), true);
  assert.deepEqual(backend.commands().slice(0, 1), ['app_version']);
  await backend.waitForCall('session_status');
  // The policy is in force: a script the page did not ship is refused.
  await s.page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.injected = true;';
    document.body.append(script);
  });
  await s.waitForError((line) => line.includes('script-src'), 'of the refused script');
  assert.equal(await s.page.evaluate(() => window.injected), undefined);
  assert.ok(s.errors.some((line) => line.includes('script-src')), s.errors.join('\n'));
  s.errors.length = 0;
  await s.done();
});

test('a failed version and session read leave the built-in title and the sign-in screen', async () => {
  const backend = new FakeBackend({
    app_version: () => {
      throw 'no version';
    },
    session_status: () => {
      throw 'no session';
    },
  });
  const s = await openPage(suite, { backend });
  await backend.waitForCall('session_status');
  await s.settle();
  assert.equal(await s.page.title(), 'Tervox Sync v0.7.7');
  assert.equal(await s.page.locator('#auth-screen').isVisible(), true);
  assert.equal(await s.page.locator('#dashboard').isVisible(), false);
  await s.done();
});
