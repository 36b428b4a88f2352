// Small steps the page tests share.

import { FakeBackend } from './fake_backend.js';
import { openPage } from './harness.js';

// Opens the page signed in with `answers`, after its first folder read and
// first polls have been answered.
export async function openSignedIn(suite, answers = {}, options = {}) {
  const backend = FakeBackend.signedIn(answers);
  const s = await openPage(suite, { backend, ...options });
  await backend.waitForCall('full_backup_status');
  await s.settle();
  return s;
}

// The activity log's entries, without their times.
export function activityMessages(s) {
  return s.page.evaluate(() =>
    JSON.parse(localStorage.getItem('tervox-drive-activity-v1') ?? '[]').map((entry) => entry.message),
  );
}

export function row(s, jobId) {
  return s.page.locator(`.job-row[data-job-id="${jobId}"]`);
}
