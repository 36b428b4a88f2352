// The recovery-code dialog: its two stages, the page's own checks, answers
// that arrive after a reset, and a code that is shown once and kept nowhere.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fail } from '../lib/fake_backend.js';
import { deferred, pageSuite } from '../lib/harness.js';
import { openSignedIn } from '../lib/page_helpers.js';

const suite = pageSuite();

const CODE = 'Zx9-QkTq3vLm7Rb2Yc8Nf4Hs1Wd6Ja0Ep5Ug3Vi7Ko';
const PHRASE = 'sixteen chars ok';
const KEY_READY = { ready: true, requires_confirmation: false, methods: [] };

async function open(s) {
  await s.page.click('#prepare-e2e');
  await s.page.locator('#e2e-dialog[open]').waitFor();
}

async function typePhrase(s, phrase, repeat = phrase) {
  await s.page.fill('#e2e-form [name="passphrase"]', phrase);
  await s.page.fill('#e2e-form [name="repeat"]', repeat);
  await s.page.click('#e2e-form [type="submit"]');
}

const submit = (s) => s.page.locator('#e2e-form [type="submit"]');
const errorLine = (s) => s.page.locator('#e2e-error').textContent();

test('the page refuses phrases that differ or are too short before it sends anything', async () => {
  const s = await openSignedIn(suite, { recover_master_key: KEY_READY, prepare_e2e_recovery: { recovery_code: CODE, owner: 'u1' } });
  await open(s);
  await typePhrase(s, 'a phrase of sixteen', 'another phrase of 16');
  assert.equal(await errorLine(s), 'Фразы не совпадают');
  assert.equal(await submit(s).isEnabled(), true);
  await typePhrase(s, '');
  assert.equal(await errorLine(s), 'Используйте не менее 16 символов');
  // 1 to 15 typed characters: the form's own length check holds the submit back.
  await s.page.fill('#e2e-form [name="passphrase"]', 'fifteen chars!!');
  assert.equal(await s.page.locator('#e2e-form [name="passphrase"]').evaluate((i) => i.validity.tooShort), true);
  await s.page.click('#e2e-form [type="submit"]');
  await s.settle();
  assert.equal(s.backend.callsOf('recover_master_key').length, 0);
  assert.equal(s.backend.callsOf('prepare_e2e_recovery').length, 0);
  // Exactly 16 is enough.
  await typePhrase(s, PHRASE);
  await s.backend.waitForCall('prepare_e2e_recovery');
  await s.settle();
  assert.deepEqual(s.backend.callsOf('prepare_e2e_recovery').map((c) => c.args), [{ passphrase: PHRASE }]);
  await s.done();
});

test('both stages: the code is shown once, checked, and kept in no log, storage or console line', async () => {
  const consoleLines = [];
  const s = await openSignedIn(suite, {
    recover_master_key: KEY_READY,
    prepare_e2e_recovery: { recovery_code: CODE, owner: 'u1' },
    verify_e2e_recovery: fail('Код не совпадает'),
  });
  s.page.on('console', (message) => consoleLines.push(message.text()));
  await open(s);
  assert.equal(await s.page.locator('#e2e-phrase-stage').isVisible(), true);
  assert.equal(await s.page.locator('#e2e-code-stage').isVisible(), false);
  assert.equal(await submit(s).textContent(), 'Подготовить код');
  await typePhrase(s, PHRASE);
  await s.backend.waitForCall('prepare_e2e_recovery');
  await s.settle();
  // The key was made sure of first.
  assert.deepEqual(s.backend.commands().filter((c) => c.includes('e2e') || c.includes('master')), [
    'recover_master_key',
    'prepare_e2e_recovery',
  ]);
  assert.equal(await s.page.locator('#e2e-dialog').evaluate((d) => d.open), true);
  assert.equal(await s.page.locator('#e2e-code').textContent(), CODE);
  assert.equal(await s.page.locator('#e2e-code-stage').isVisible(), true);
  assert.equal(await s.page.locator('#e2e-phrase-stage').isVisible(), false);
  assert.equal(await submit(s).textContent(), 'Проверить сохранённый код');
  assert.equal(await s.page.inputValue('#e2e-form [name="passphrase"]'), '');
  assert.equal(await s.page.locator('#e2e-code').evaluate((o) => getComputedStyle(o).userSelect), 'all');

  await s.page.fill('#e2e-form [name="recovery"]', 'wrong code');
  await s.page.click('#e2e-form [type="submit"]');
  await s.backend.waitForCall('verify_e2e_recovery');
  await s.settle();
  assert.equal(await errorLine(s), 'Код не совпадает');
  assert.equal(await submit(s).isEnabled(), true);
  s.backend.on('verify_e2e_recovery', null);
  await s.page.fill('#e2e-form [name="recovery"]', CODE);
  await s.page.click('#e2e-form [type="submit"]');
  await s.backend.waitForCall('verify_e2e_recovery', 2);
  await s.settle();
  assert.deepEqual(s.backend.callsOf('verify_e2e_recovery').at(-1).args, { recoveryCode: CODE });
  assert.equal(await errorLine(s), 'Код проверен. Серверное восстановление пока включено; ваши файлы не изменены.');
  assert.equal(await s.page.locator('#e2e-phrase-stage').isVisible(), true);
  assert.equal(await s.page.locator('#e2e-code').textContent(), '');
  assert.equal(await submit(s).isDisabled(), true);
  await s.page.click('#cancel-e2e');
  await open(s);
  assert.equal(await submit(s).isEnabled(), true);
  assert.equal(await errorLine(s), '');

  const kept = await s.page.evaluate(() => [
    document.getElementById('activity-log').value,
    ...Object.keys(localStorage).map((key) => localStorage.getItem(key)),
    ...Object.keys(sessionStorage).map((key) => sessionStorage.getItem(key)),
  ]);
  assert.ok(kept.every((value) => !value.includes(CODE)));
  assert.ok(consoleLines.every((line) => !line.includes(CODE)));
  await s.done();
});

test('an answer that arrives after the dialog was closed is dropped', async () => {
  const held = deferred();
  const s = await openSignedIn(suite, { recover_master_key: KEY_READY, prepare_e2e_recovery: () => held.promise });
  await open(s);
  await typePhrase(s, PHRASE);
  await s.backend.waitForCall('prepare_e2e_recovery');
  await s.page.click('#cancel-e2e');
  held.resolve({ recovery_code: CODE, owner: 'u1' });
  await s.settle();
  assert.equal(await s.page.locator('#e2e-dialog').evaluate((d) => d.open), false);
  assert.equal(await s.page.locator('#e2e-code').textContent(), '');
  assert.equal(await s.page.locator('#e2e-code-stage').isVisible(), false);
  // Escape resets as well: a stage two left open comes back as stage one.
  s.backend.on('prepare_e2e_recovery', { recovery_code: CODE, owner: 'u1' });
  await open(s);
  await typePhrase(s, PHRASE);
  await s.backend.waitForCall('prepare_e2e_recovery', 2);
  await s.page.locator('#e2e-code-stage').waitFor();
  await s.page.keyboard.press('Escape');
  assert.equal(await s.page.locator('#e2e-dialog').evaluate((d) => d.open), false);
  assert.equal(await s.page.locator('#e2e-code').textContent(), '');
  await s.done();
});

test('a key recovery that is cancelled or a refused preparation shows its message', async () => {
  const s = await openSignedIn(suite, {
    recover_master_key: { ready: false, requires_confirmation: true, methods: ['email'] },
    prepare_e2e_recovery: fail('KEY_RECOVERY_REQUIRED: Master Key не найден'),
  });
  await open(s);
  await typePhrase(s, PHRASE);
  // The recovery dialog steps aside for the key dialog.
  await s.page.locator('#key-dialog[open]').waitFor();
  assert.equal(await s.page.locator('#e2e-dialog').evaluate((d) => d.open), false);
  await s.page.click('#cancel-key');
  await s.page.locator('#e2e-dialog[open]').waitFor();
  assert.equal(await errorLine(s), 'Получение ключа отменено');
  assert.equal(s.backend.callsOf('prepare_e2e_recovery').length, 0);
  assert.equal(await submit(s).isEnabled(), true);

  s.backend.on('recover_master_key', KEY_READY);
  await typePhrase(s, PHRASE);
  await s.backend.waitForCall('prepare_e2e_recovery');
  await s.settle();
  // The dialog's calls are not repeated on a key failure.
  assert.equal(s.backend.callsOf('prepare_e2e_recovery').length, 1);
  assert.equal(await errorLine(s), 'KEY_RECOVERY_REQUIRED: Master Key не найден');
  assert.equal(await submit(s).isEnabled(), true);
  await s.done();
});
