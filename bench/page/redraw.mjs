// page_redraw_200: the redraw a status poll makes of a folder table of 200
// folders when one folder's progress changed, against the bare DOM floor:
// the same 200 rows' escaped markup set once through one innerHTML. Both
// sides are timed inside headless Chromium with the style and layout they
// cause, each as the median of many rounds.
//
//   TERVOX_PAGE_SERVER=build/release/apps/desktop/ui_tests/page_test_server node bench/page/redraw.mjs

import { FakeBackend, job, runtime } from '../../apps/desktop/ui_tests/lib/fake_backend.js';
import { openPage, startSuite } from '../../apps/desktop/ui_tests/lib/harness.js';

const FOLDERS = 200;
const ROUNDS = 300;

const jobs = Array.from({ length: FOLDERS }, (_, i) =>
  job({
    id: `job-${String(i).padStart(3, '0')}`,
    root_name: `Папка <${i}> & «проект»`,
    local_path: `/home/anna/Папки/${i}/проект "${i}"`,
    mode: ['Archive', 'Mirror', 'SyncVersions', 'FullBackup'][i % 4],
    status: ['ready', 'idle', 'error', 'needs_binding', 'conflict'][i % 5],
    last_error: i % 5 === 2 ? `Нет доступа к файлу <${i}>` : null,
    priority: ['high', 'medium', 'low'][i % 3],
    total_bytes: (i + 1) * 7340033,
  }),
);
const running = runtime({
  running: true,
  status: 'syncing',
  phase_status: 'syncing',
  current_job_id: 'job-100',
  queued_job_ids: ['job-101', 'job-102'],
  current_job_total_files: 5000,
  current_job_completed_files: 10,
  current_job_total_bytes: 10 * 1024 ** 3,
  current_job_completed_bytes: 1024 ** 2,
  current_file: 'отчёт.pdf',
  current_file_bytes: 4096,
  current_file_total_bytes: 1024 ** 2,
});

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const suite = await startSuite();
try {
  const backend = FakeBackend.signedIn({ sync_jobs: jobs, sync_runtime_status: running });
  const s = await openPage(suite, { backend, clock: false });
  await backend.waitForCall('full_backup_status');
  await s.until(() => document.querySelectorAll('.job-row').length === 200);
  const timings = await s.page.evaluate(
    async ({ rounds, base }) => {
      const controller = await import('/main.js');
      const list = document.getElementById('job-list');
      const settleLayout = () => document.body.offsetHeight;
      const time = (step) => {
        const start = performance.now();
        step();
        settleLayout();
        return performance.now() - start;
      };
      const poll = (runtimeRecord) => {
        controller.dashboard.latestRuntime = runtimeRecord;
        controller.renderRuntime();
      };
      poll(base);
      settleLayout();
      const changed = [];
      const unchanged = [];
      for (let i = 1; i <= rounds; i++) {
        const moved = { ...base, current_job_completed_bytes: base.current_job_completed_bytes + i * 65536, current_job_completed_files: 10 + i };
        changed.push(time(() => poll(moved)));
        unchanged.push(time(() => poll(moved)));
      }
      const rows = list.querySelectorAll(':scope > .job-row').length;
      const markup = list.innerHTML;
      const floor = [];
      for (let i = 0; i < rounds; i++) floor.push(time(() => (list.innerHTML = markup)));
      return { changed, unchanged, floor, rows };
    },
    { rounds: ROUNDS, base: running },
  );
  if (timings.rows !== FOLDERS) throw new Error(`the table shows ${timings.rows} rows, not ${FOLDERS}`);
  const ours = median(timings.changed);
  const floor = median(timings.floor);
  console.log(`# ${FOLDERS} folders, ${ROUNDS} rounds each, medians in ms (style and layout included)`);
  console.log(`# poll redraw with one folder's progress changed: ${ours.toFixed(3)} ms`);
  console.log(`# poll redraw with nothing changed: ${median(timings.unchanged).toFixed(3)} ms`);
  console.log(`# one innerHTML of the 200 rows' markup: ${floor.toFixed(3)} ms`);
  console.log(`RATIO page_redraw_200 ${(ours / Math.max(floor, 0.001)).toFixed(2)}`);
  await s.done();
} finally {
  await suite.close();
}
