// Signing in with and without a second step, signing out, and the password
// field's toggle.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBackend, fail } from '../lib/fake_backend.js';
import { openPage, pageSuite } from '../lib/harness.js';

const suite = pageSuite();

const SIGNED_IN = { signed_in: true, email: 'anna@example.test', requires_2fa: false, methods: [] };

async function typeCredentials(page) {
  await page.fill('#email', 'anna@example.test');
  await page.fill('#login-password', 'correct horse');
}

test('a sign-in without a second step opens the dashboard and starts the polls', async () => {
  const backend = new FakeBackend({ login: SIGNED_IN });
  const s = await openPage(suite, { backend });
  await backend.waitForCall('session_status');
  await s.settle();
  assert.equal(await s.page.locator('#auth-appearance-slot #appearance-buttons').count(), 1);
  await typeCredentials(s.page);
  await s.page.click('#login-form [type="submit"]');
  await backend.waitForCall('full_backup_status');
  await s.settle();
  assert.deepEqual(backend.callsOf('login'), [
    { command: 'login', args: { request: { email: 'anna@example.test', password: 'correct horse' } } },
  ]);
  // The folders are read before the polls start.
  const after = backend.commands().slice(backend.commands().indexOf('login') + 1);
  assert.deepEqual(after.slice(0, 3), ['sync_jobs', 'sync_runtime_status', 'full_backup_status']);
  assert.equal(await s.page.locator('#dashboard').isVisible(), true);
  assert.equal(await s.page.locator('#auth-screen').isVisible(), false);
  assert.equal(await s.page.locator('#connection-text').textContent(), 'anna@example.test');
  // The appearance buttons sit in the account area, right before the update button.
  assert.equal(
    await s.page.evaluate(() => document.getElementById('download-update').previousElementSibling.id),
    'appearance-buttons',
  );
  assert.equal(await s.page.inputValue('#login-password'), '');
  await s.done();
});

test('a second step lists the offered methods it knows and confirms with the code', async () => {
  const backend = new FakeBackend({
    login: { signed_in: false, email: 'anna@example.test', requires_2fa: true, methods: ['totp', 'sms', 'email'] },
    confirm_login: fail('Неверный код подтверждения'),
  });
  const s = await openPage(suite, { backend });
  await backend.waitForCall('session_status');
  await typeCredentials(s.page);
  await s.page.click('#login-form [type="submit"]');
  await backend.waitForCall('login');
  await s.settle();
  assert.equal(await s.page.locator('#login-confirmation').isVisible(), true);
  assert.equal(await s.page.locator('#login-error').textContent(), 'Подтвердите вход кодом');
  assert.deepEqual(
    await s.page.$$eval('#login-method option', (options) => options.map((o) => [o.value, o.textContent])),
    [
      ['totp', 'Приложение-аутентификатор'],
      ['email', 'Код из письма'],
    ],
  );
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'login-code');
  assert.equal(await s.page.evaluate(() => document.getElementById('login-code').required), true);

  // A refused code is shown as the back end words it; the step stays.
  await s.page.fill('#login-code', '000000');
  await s.page.click('#login-form [type="submit"]');
  await backend.waitForCall('confirm_login');
  await s.settle();
  assert.equal(await s.page.locator('#login-error').textContent(), 'Неверный код подтверждения');
  assert.equal(await s.page.locator('#login-confirmation').isVisible(), true);

  backend.on('confirm_login', SIGNED_IN);
  await s.page.selectOption('#login-method', 'email');
  await s.page.fill('#login-code', '123456');
  await s.page.click('#login-form [type="submit"]');
  await backend.waitForCall('confirm_login', 2);
  await backend.waitForCall('sync_runtime_status');
  await s.settle();
  assert.deepEqual(backend.callsOf('confirm_login')[1].args, { method: 'email', code: '123456' });
  assert.equal(backend.callsOf('login').length, 1);
  assert.equal(await s.page.locator('#dashboard').isVisible(), true);
  assert.equal(await s.page.locator('#login-confirmation').isVisible(), false);
  assert.equal(await s.page.evaluate(() => document.getElementById('login-code').required), false);
  await s.done();
});

test('a refused sign-in shows the back end text untranslated and keeps the form', async () => {
  const backend = new FakeBackend({ login: fail('Неверный email или пароль') });
  const s = await openPage(suite, { backend, storage: { 'tervox-language': 'en' } });
  await backend.waitForCall('session_status');
  await typeCredentials(s.page);
  await s.page.click('#login-form [type="submit"]');
  await backend.waitForCall('login');
  await s.settle();
  assert.equal(await s.page.locator('#login-error').textContent(), 'Неверный email или пароль');
  assert.equal(await s.page.inputValue('#email'), 'anna@example.test');
  assert.equal(await s.page.locator('#auth-screen').isVisible(), true);
  await s.done();
});

test('signing out stops the polls; a refused sign-out keeps the dashboard', async () => {
  const backend = FakeBackend.signedIn({ logout: fail('нет связи') });
  const s = await openPage(suite, { backend });
  await backend.waitForCall('full_backup_status');
  await s.settle();
  await s.page.click('#login');
  await backend.waitForCall('logout');
  await s.settle();
  assert.equal(await s.page.locator('#dashboard').isVisible(), true);

  backend.on('logout', null);
  await s.page.click('#login');
  await backend.waitForCall('logout', 2);
  await s.settle();
  assert.equal(await s.page.locator('#auth-screen').isVisible(), true);
  assert.equal(await s.page.locator('#dashboard').isVisible(), false);
  assert.equal(await s.page.locator('#connection-text').textContent(), '');
  assert.equal(await s.page.locator('#auth-appearance-slot #appearance-buttons').count(), 1);
  const polls = backend.callsOf('sync_runtime_status').length;
  const backupPolls = backend.callsOf('full_backup_status').length;
  await s.advance(6000);
  assert.equal(backend.callsOf('sync_runtime_status').length, polls);
  assert.equal(backend.callsOf('full_backup_status').length, backupPolls);
  await s.done();
});

test('the password toggle shows and hides the password', async () => {
  const s = await openPage(suite, { backend: new FakeBackend() });
  const toggle = s.page.locator('#toggle-password');
  await s.page.fill('#login-password', 'secret');
  assert.equal(await s.page.getAttribute('#login-password', 'type'), 'password');
  await toggle.click();
  assert.equal(await s.page.getAttribute('#login-password', 'type'), 'text');
  assert.equal(await toggle.textContent(), '◌');
  assert.equal(await toggle.getAttribute('title'), 'Скрыть пароль');
  await toggle.click();
  assert.equal(await s.page.getAttribute('#login-password', 'type'), 'password');
  assert.equal(await toggle.textContent(), '◉');
  assert.equal(await toggle.getAttribute('aria-label'), 'Показать пароль');
  await s.done();
});
