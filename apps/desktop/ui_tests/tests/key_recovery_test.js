// A command refused for want of the Master Key: one key dialog, shared by all
// callers waiting at that moment, and the same call repeated once.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fail, job } from '../lib/fake_backend.js';
import { activityMessages, openSignedIn, row } from '../lib/page_helpers.js';
import { deferred, pageSuite } from '../lib/harness.js';

const suite = pageSuite();

const KEY_REQUIRED = 'KEY_RECOVERY_REQUIRED: Master Key не найден на этом устройстве';
const NEEDS_CODE = { ready: false, requires_confirmation: true, methods: ['email', 'totp', 'push'] };

// start_sync_sequence refuses the first `refusals` calls for want of the key.
function refusingStart(refusals) {
  let calls = 0;
  return () => {
    calls += 1;
    if (calls <= refusals) throw KEY_REQUIRED;
    return null;
  };
}

const JOBS = [job({ id: 'alpha', root_name: 'Alpha' }), job({ id: 'beta', root_name: 'Beta' })];

test('a refusal for the key opens the key dialog once and repeats the call with the same arguments', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: JOBS,
    start_sync_sequence: refusingStart(1),
    recover_master_key: NEEDS_CODE,
    confirm_master_key: { ready: true, requires_confirmation: false, methods: [] },
  });
  await row(s, 'alpha').getByText('▶ Старт').click();
  await s.backend.waitForCall('recover_master_key');
  await s.settle();
  assert.equal(await s.page.locator('#key-dialog').evaluate((d) => d.open), true);
  assert.deepEqual(
    await s.page.$$eval('#key-method option', (options) => options.map((o) => [o.value, o.textContent])),
    [
      ['email', 'Код из письма'],
      ['totp', 'Приложение-аутентификатор'],
    ],
  );
  assert.equal(await s.page.getAttribute('#key-form [name="code"]', 'type'), 'text');
  await s.page.selectOption('#key-method', 'totp');
  await s.page.fill('#key-form [name="code"]', '424242');
  await s.page.click('#key-form [type="submit"]');
  await s.backend.waitForCall('start_sync_sequence', 2);
  await s.settle();
  assert.deepEqual(s.backend.callsOf('confirm_master_key').map((call) => call.args), [{ method: 'totp', code: '424242' }]);
  const starts = s.backend.callsOf('start_sync_sequence').map((call) => call.args);
  assert.deepEqual(starts, [
    { jobId: 'alpha', orderedJobIds: ['alpha'] },
    { jobId: 'alpha', orderedJobIds: ['alpha'] },
  ]);
  assert.equal(await s.page.locator('#key-dialog').evaluate((d) => d.open), false);
  assert.equal(s.backend.callsOf('recover_master_key').length, 1);
  await s.done();
});

test('a second refusal after the key was confirmed is shown and opens no second dialog', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: JOBS,
    start_sync_sequence: refusingStart(2),
    recover_master_key: NEEDS_CODE,
    confirm_master_key: null,
  });
  await row(s, 'alpha').getByText('▶ Старт').click();
  await s.backend.waitForCall('recover_master_key');
  await s.page.fill('#key-form [name="code"]', '1');
  await s.page.click('#key-form [type="submit"]');
  await s.backend.waitForCall('start_sync_sequence', 2);
  await s.settle();
  assert.equal(s.backend.callsOf('start_sync_sequence').length, 2);
  assert.equal(s.backend.callsOf('recover_master_key').length, 1);
  assert.equal(await s.page.locator('#key-dialog').evaluate((d) => d.open), false);
  assert.ok((await activityMessages(s)).includes(`Не удалось запустить синхронизацию: ${KEY_REQUIRED}`));
  // The start button is usable again.
  assert.equal(await row(s, 'alpha').getByText('▶ Старт').isEnabled(), true);
  await s.done();
});

test('two refusals at the same time share one key dialog and are both repeated', async () => {
  const recovery = deferred();
  let refusals = 0;
  const s = await openSignedIn(suite, {
    sync_jobs: JOBS,
    start_sync_sequence: (args) => {
      if (refusals < 2) {
        refusals += 1;
        throw KEY_REQUIRED;
      }
      return null;
    },
    recover_master_key: () => recovery.promise,
    confirm_master_key: null,
  });
  await row(s, 'alpha').getByText('▶ Старт').click();
  await row(s, 'beta').getByText('▶ Старт').click();
  await s.backend.waitForCall('start_sync_sequence', 2);
  await s.backend.waitForCall('recover_master_key');
  recovery.resolve(NEEDS_CODE);
  await s.page.locator('#key-dialog[open]').waitFor();
  await s.page.fill('#key-form [name="code"]', '7');
  await s.page.click('#key-form [type="submit"]');
  await s.backend.waitForCall('start_sync_sequence', 4);
  await s.settle();
  assert.equal(s.backend.callsOf('recover_master_key').length, 1);
  assert.equal(s.backend.callsOf('confirm_master_key').length, 1);
  const repeated = s.backend.callsOf('start_sync_sequence').slice(2).map((call) => call.args.jobId).sort();
  assert.deepEqual(repeated, ['alpha', 'beta']);
  await s.done();
});

test('cancelling the key dialog, by its button or by Escape, fails the waiting call', async () => {
  for (const close of ['button', 'escape']) {
    const s = await openSignedIn(suite, {
      sync_jobs: JOBS,
      start_sync_sequence: fail(KEY_REQUIRED),
      recover_master_key: NEEDS_CODE,
    });
    await row(s, 'alpha').getByText('▶ Старт').click();
    await s.page.locator('#key-dialog[open]').waitFor();
    if (close === 'button') await s.page.click('#cancel-key');
    else await s.page.keyboard.press('Escape');
    await s.settle();
    assert.equal(await s.page.locator('#key-dialog').evaluate((d) => d.open), false, close);
    assert.ok(
      (await activityMessages(s)).includes('Не удалось запустить синхронизацию: Получение ключа отменено'),
      close,
    );
    assert.equal(s.backend.callsOf('start_sync_sequence').length, 1, close);
    assert.equal(s.backend.callsOf('confirm_master_key').length, 0, close);
    await s.done();
  }
});

test('a key already available repeats the call without a dialog; a key that cannot be confirmed fails', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: JOBS,
    start_sync_sequence: refusingStart(1),
    recover_master_key: { ready: true, requires_confirmation: false, methods: [] },
  });
  await row(s, 'alpha').getByText('▶ Старт').click();
  await s.backend.waitForCall('start_sync_sequence', 2);
  await s.settle();
  assert.equal(await s.page.locator('#key-dialog').evaluate((d) => d.open), false);

  s.backend.on('start_sync_sequence', refusingStart(1));
  s.backend.on('recover_master_key', { ready: false, requires_confirmation: false, methods: [] });
  await row(s, 'beta').getByText('▶ Старт').click();
  await s.backend.waitForCall('recover_master_key', 2);
  await s.settle();
  assert.ok(
    (await activityMessages(s)).includes('Не удалось запустить синхронизацию: Не удалось получить ключ шифрования'),
  );
  assert.equal(s.backend.callsOf('start_sync_sequence').length, 3);
  await s.done();
});

test('local recovery unlocks on this computer with the recovery code or the phrase', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: JOBS,
    start_sync_sequence: refusingStart(1),
    recover_master_key: { ready: false, requires_confirmation: true, methods: ['local-recovery', 'local-passphrase'] },
    unlock_local_master_key: fail('Неверная фраза шифрования'),
  });
  await row(s, 'alpha').getByText('▶ Старт').click();
  await s.page.locator('#key-dialog[open]').waitFor();
  const code = s.page.locator('#key-form [name="code"]');
  assert.equal(await code.getAttribute('type'), 'password');
  assert.equal(await code.getAttribute('autocomplete'), 'off');
  assert.match(await s.page.locator('#key-description').textContent(), /^Ключ открывается на этом компьютере/);
  assert.deepEqual(
    await s.page.$$eval('#key-method option', (options) => options.map((o) => o.textContent)),
    ['Код восстановления шифрования', 'Отдельная фраза шифрования'],
  );
  await s.page.selectOption('#key-method', 'local-passphrase');
  await code.fill('a long encryption phrase');
  await s.page.click('#key-form [type="submit"]');
  await s.backend.waitForCall('unlock_local_master_key');
  await s.settle();
  // A refused secret keeps the dialog open with the reason and a usable button.
  assert.equal(await s.page.locator('#key-error').textContent(), 'Неверная фраза шифрования');
  assert.equal(await s.page.locator('#key-dialog').evaluate((d) => d.open), true);
  assert.equal(await s.page.locator('#key-form [type="submit"]').isEnabled(), true);

  s.backend.on('unlock_local_master_key', { ready: true, requires_confirmation: false, methods: [] });
  await s.page.selectOption('#key-method', 'local-recovery');
  await code.fill('recovery-code-text');
  await s.page.click('#key-form [type="submit"]');
  await s.backend.waitForCall('start_sync_sequence', 2);
  await s.settle();
  assert.deepEqual(
    s.backend.callsOf('unlock_local_master_key').map((call) => call.args),
    [
      { method: 'passphrase', secret: 'a long encryption phrase' },
      { method: 'recovery', secret: 'recovery-code-text' },
    ],
  );
  assert.equal(s.backend.callsOf('confirm_master_key').length, 0);
  await s.done();
});
