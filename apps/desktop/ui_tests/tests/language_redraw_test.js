// Texts a script draws follow a change of language like the static ones: the
// update button after a check, the password toggle in either state, the
// recovery dialog's texts, the header and the log prefix of a failed update.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBackend, fail } from '../lib/fake_backend.js';
import { openPage, pageSuite } from '../lib/harness.js';
import { activityMessages, openSignedIn } from '../lib/page_helpers.js';

const suite = pageSuite();

async function pick(s, language) {
  await s.page.click('#language-toggle');
  await s.page.click(`#language-menu [data-language="${language}"]`);
  await s.settle();
}

const text = (s, selector) => s.page.locator(selector).textContent();
const title = (s, selector) => s.page.locator(selector).getAttribute('title');

// [answer of download_update, the button in Russian, in English]
const UPDATE_CHECKS = [
  [fail('сеть недоступна'), 'Обновить ↓', 'Update ↓'],
  [{ status: 'current', message: 'Установлена последняя версия 0.7.7' }, 'Последняя версия ✓', 'Up to date ✓'],
  [{ status: 'staged', message: 'Обновление загружено' }, 'Ожидает перезапуска', 'Waiting for restart'],
];

test('the update button keeps the language after a check', async () => {
  const s = await openSignedIn(suite, {});
  for (const [answer, russian, english] of UPDATE_CHECKS) {
    await s.page.evaluate(() => {
      const button = document.getElementById('download-update');
      button.disabled = false;
    });
    s.backend.on('download_update', answer);
    await s.page.click('#download-update');
    await s.settle();
    assert.equal(await text(s, '#download-update'), russian);
    await pick(s, 'en');
    assert.equal(await text(s, '#download-update'), english);
    await pick(s, 'ru');
    assert.equal(await text(s, '#download-update'), russian);
  }
  await pick(s, 'en');
  s.backend.on('download_update', fail('network down'));
  await s.page.evaluate(() => {
    document.getElementById('download-update').disabled = false;
  });
  await s.page.click('#download-update');
  await s.settle();
  assert.equal((await activityMessages(s)).at(-1), 'Update: network down');
  assert.equal(await text(s, '#prepare-e2e'), 'Encryption code');
  await s.done();
});

test('the password toggle says what it does in the language of the moment', async () => {
  const s = await openPage(suite, { backend: new FakeBackend() });
  await s.backend.waitForCall('session_status');
  await s.settle();
  const toggle = '#toggle-password';
  await s.page.click(toggle);
  assert.equal(await title(s, toggle), 'Скрыть пароль');
  await pick(s, 'en');
  assert.equal(await title(s, toggle), 'Hide password');
  assert.equal(await s.page.locator(toggle).getAttribute('aria-label'), 'Hide password');
  await s.page.click(toggle);
  assert.equal(await title(s, toggle), 'Show password');
  await pick(s, 'uk');
  assert.equal(await title(s, toggle), 'Показати пароль');
  await s.done();
});

test('the recovery dialog is drawn in the language of the moment', async () => {
  const s = await openSignedIn(suite, {}, { storage: { 'tervox-language': 'en' } });
  await s.page.click('#prepare-e2e');
  const dialog = s.page.locator('#e2e-dialog');
  assert.deepEqual(await dialog.locator('h2, .sub-line, .field > span, [type="submit"]').allTextContents(), [
    'Encryption recovery code',
    'Use a separate phrase that differs from your sign-in password. Keep the recovery code outside TERVOX.',
    'Encryption phrase',
    'Repeat the phrase',
    'Saved code',
    'Prepare the code',
  ]);
  await s.page.fill('#e2e-form [name="passphrase"]', 'a long enough phrase');
  await s.page.fill('#e2e-form [name="repeat"]', 'another long phrase');
  await s.page.click('#e2e-form [type="submit"]');
  assert.equal(await text(s, '#e2e-error'), 'The phrases do not match');
  await s.done();
});
