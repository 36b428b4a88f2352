// The decisions dialog offers only answers that can settle an item: a
// conflict of two versions gets the three conflict answers, a pending
// deletion its two, and a file the run left out for its name or its place
// (which only a rename on this computer settles) none.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { job } from '../lib/fake_backend.js';
import { pageSuite } from '../lib/harness.js';
import { openSignedIn, row } from '../lib/page_helpers.js';

const suite = pageSuite();

const CONFLICT = 'Обе стороны изменились либо нет подтверждённой общей версии. Выберите локальную, серверную или сохраните обе';
const CONFLICT_ANSWERS = ['Оставить локальную', 'Принять серверную', 'Сохранить обе'];

// [item, the answers offered]
const ITEMS = [
  [{ path: 'a/отчёт.docx', reason: CONFLICT, remote_copy: '/state/conflict-1', deletion_fingerprint: null }, CONFLICT_ANSWERS],
  // Changed here, deleted on the server: no server copy, still two versions.
  [{ path: 'a/план.txt', reason: CONFLICT, remote_copy: null, deletion_fingerprint: null }, CONFLICT_ANSWERS],
  [{ path: 'b/old.txt', reason: 'Файл удалён на компьютере', remote_copy: null, deletion_fingerprint: 'fp-1' }, ['Разрешить удаление', 'Не удалять']],
  [{ path: 'c/a:b.txt', reason: 'Недопустимый путь синхронизации «c/a:b.txt»: такое имя недопустимо на других устройствах; переименуйте файл', remote_copy: null, deletion_fingerprint: null }, []],
  [{ path: 'c/Readme.md', reason: 'Имена файлов совпадают без учёта регистра: «c/Readme.md» и «c/README.md»; переименуйте один из них', remote_copy: null, deletion_fingerprint: null }, []],
  [{ path: 'd/файл', reason: 'На месте файла «d/файл» на этом ПК папка; файл и папка оставлены как есть', remote_copy: null, deletion_fingerprint: null }, []],
];

test('each pending item is offered the answers that can settle it', async () => {
  const s = await openSignedIn(suite, {
    sync_jobs: [job({ id: 'two', root_name: 'Обмен', mode: 'SyncVersions', status: 'conflict' })],
    sync_conflicts: ITEMS.map(([item]) => item),
  });
  await row(s, 'two').getByText('Решения').click();
  await s.page.locator('#decisions-dialog[open]').waitFor();
  const entries = await s.page.$$eval('#decisions-dialog .decision', (nodes) =>
    nodes.map((node) => [
      node.querySelector('.decision-path').textContent,
      [...node.querySelectorAll('button')].map((button) => button.textContent),
    ]),
  );
  assert.deepEqual(entries, ITEMS.map(([item, answers]) => [item.path, answers]));
  await s.page.locator('#decisions-dialog .decision-list').evaluate((list) => list.scrollTo(0, list.scrollHeight));
  await s.screenshot('decisions-answers');
  await s.done();
});
