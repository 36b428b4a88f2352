// The page controller: start-up, polling, actions and drawing.
//
// The back end never pushes anything: all live state arrives by polling. The
// shell provides one global function, tervoxInvoke(command, args), which
// returns a promise of the command's JSON result or rejects with its error
// text; commands without arguments are called without an argument object.
// Everything else the page keeps lives in the state objects below, which the
// render functions read.

import { bindE2eRecovery } from './e2e-recovery.js';
import { bindFolderTrees } from './folder-tree.js';
import {
  drawText,
  initializeAppearance,
  labelMode,
  labelServerMode,
  locale,
  messageOf,
  openQuote,
  tr,
  uiError,
} from './i18n.js';

export { labelMode, messageOf };

const $ = (id) => document.getElementById(id);

// The page's one clock; tests replace the browser's.
const now = () => Date.now();

const AUTO_SYNC_KEY = 'tervox-sync-auto-jobs-v1';
const ACTIVITY_LOG_KEY = 'tervox-drive-activity-v1';
const STATUS_POLL_MS = 500;
const BACKUP_POLL_MS = 3000;
const AUTO_SYNC_MS = 30000;
// While a queue runs the folder list is reloaded at most this often.
const JOBS_REFRESH_WHILE_RUNNING_MS = 10000;
const ACTIVITY_REPEAT_MS = 60000;
const ACTIVITY_REPEAT_KEYS_MAX = 500;
const ACTIVITY_ENTRIES_MAX = 160;
// Speed meter: samples of the last 15 s (at most 40); a speed is shown once
// they cover 128 KiB and stays 6 s after its last refresh.
const SPEED_WINDOW_MS = 15000;
const SPEED_SAMPLES_MAX = 40;
const SPEED_MIN_BYTES = 131072;
const SPEED_HOLD_MS = 6000;

const priorityRank = { high: 0, medium: 1, low: 2 };
const ORIGIN_MARKERS = new Set(['desktop', 'remote-import', 'remote-attach', 'legacy-import']);
const ERROR_STATUSES = new Set(['error', 'offline', 'paused_needs_review', 'needs_binding', 'conflict']);
const METHOD_LABELS = {
  email: 'Код из письма',
  totp: 'Приложение-аутентификатор',
  recovery: 'Резервный код',
  'local-recovery': 'Код восстановления шифрования',
  'local-passphrase': 'Отдельная фраза шифрования',
};
const LOGIN_METHODS = ['email', 'totp', 'recovery'];

function initialRuntime() {
  return { running: false, status: 'idle', message: 'Очередь пуста', total_jobs: 0, completed_jobs: 0 };
}

function initialBackup() {
  return {
    running: false,
    status: 'idle',
    message: 'Выберите диск для полной копии',
    completed_files: 0,
    total_files: 0,
    completed_bytes: 0,
    total_bytes: 0,
  };
}

// The dashboard's state.
export const dashboard = {
  signedIn: false,
  latestJobs: [],
  lastJobsRefreshAt: 0,
  latestRuntime: initialRuntime(),
  latestBackup: initialBackup(),
  refreshTimer: null,
  backupRefreshTimer: null,
  runtimeRefreshInFlight: false,
  // Runs this page started, and how many of them a poll has seen ended: a
  // poll sent after a start that finds no queue running saw that run end,
  // however alike its answer is to the one before the start.
  startedRuns: 0,
  endedRuns: 0,
  keyRecoveryPromise: null,
  autoSyncJobs: [],
  // Drawing: the change signature of the table as last drawn, per row the
  // signature its markup was built from, and what those signatures were
  // computed from.
  tableSignature: '',
  rowSignatures: new Map(),
  tableInputs: [],
};

// The server-folder and previous-profile dialogs' state.
const serverFolders = {
  remoteRoots: [],
  rootsLoading: false,
  rootsGeneration: 0,
  profileSnapshot: null,
  profileLoading: false,
};

// ---------------------------------------------------------------------------
// Values

const num = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0);
const text = (value) => (value === null || value === undefined ? '' : String(value));

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every value from the back end or the user goes into markup through this.
export function escapeHtml(value) {
  return text(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// Bidirectional isolation of inserted values. A name, a path or a back-end
// text shown inside other text is isolated from it, so that neither its
// direction controls (U+202E and the like) nor right-to-left letters can
// reorder anything outside it; inside it the value is shown as it is.
// `isolate` is the text form: each line of the value between U+2068 and
// U+2069, with one more opening mark for every unmatched U+2069 of the line
// and one more closing mark for every isolate it leaves open, so that the
// value cannot close the isolation early or keep it open past its end. A
// value without direction controls, line breaks or right-to-left letters is
// returned unchanged. The back end quotes names into its texts by the same
// rule (foundation's bidi_isolated), so that texts both build compare equal.
const FSI = '\u2068';
const PDI = '\u2069';
const ISOLATE_OPENERS = new Set(['\u2066', '\u2067', FSI]);
const PARAGRAPH_SEPARATORS = /([\n\r\u001c-\u001e\u0085\u2029])/;
const NEEDS_ISOLATION =
  /[\n\r\u001c-\u001e\u0085\u2029\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]/u;

function isolateLine(line) {
  let open = 0;
  let unmatched = 0;
  for (const c of line) {
    if (ISOLATE_OPENERS.has(c)) open += 1;
    else if (c === PDI && open > 0) open -= 1;
    else if (c === PDI) unmatched += 1;
  }
  return FSI.repeat(1 + unmatched) + line + PDI.repeat(1 + open);
}

export function isolate(value) {
  const shown = text(value);
  if (!NEEDS_ISOLATION.test(shown)) return shown;
  return shown
    .split(PARAGRAPH_SEPARATORS)
    .map((part, index) => (index % 2 === 1 ? part : isolateLine(part)))
    .join('');
}

// The same, escaped for markup. The isolation is in the text itself rather
// than in an element (a <bdi>): an element alone is ended early by an
// unmatched U+2069 of the value too, and in the table, which cuts long names
// and paths with an ellipsis, its box would reach past the cell.
export function isolatedHtml(value) {
  return escapeHtml(isolate(value));
}

// A path inserted into a text: each component isolated on its own
// (`isolate`) and every separator between them (a slash, or a backslash of a
// path written on Windows) left outside the isolates. A path isolated as one
// value keeps the text around it in order, but a direction control in one
// folder's name would still reorder the components after it ("Счёт" + U+202E
// + "fdp.exe/Отчёты" would read "СчётытёчтО/exe.pdf"). A path none of whose
// components needs isolation is returned unchanged. The back end quotes paths
// by the same rule (foundation's bidi_isolated_path).
const PATH_SEPARATORS = /([\\/])/;

export function isolatePath(value) {
  return text(value)
    .split(PATH_SEPARATORS)
    .map((part, index) => (index % 2 === 1 ? part : isolate(part)))
    .join('');
}

export function isolatedPathHtml(value) {
  return escapeHtml(isolatePath(value));
}

// Mark an inserted value and an inserted path among the parts of drawParts.
const valuePart = (shown) => ({ value: shown });
const pathPart = (shown) => ({ path: shown });

// The text of `parts`: fixed texts as they are, values (`valuePart(...)`)
// and paths (`pathPart(...)`) isolated.
function partsText(parts) {
  return parts
    .map((part) => {
      if (typeof part === 'string') return part;
      return 'path' in part ? isolatePath(part.path) : isolate(part.value);
    })
    .join('');
}

// Shows `parts` in `element`; writes only when the text changes.
function drawParts(element, parts) {
  setText(element, partsText(parts));
}

// A back-end text as the whole content of an element, isolated.
function showValue(element, shown) {
  drawParts(element, [valuePart(shown)]);
}

const BYTE_UNITS = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];

export function formatBytes(value) {
  const bytes = Number(value);
  if (!value || !Number.isFinite(bytes) || bytes <= 0) return '—';
  let amount = bytes;
  let unit = 0;
  while (amount >= 1024 && unit < BYTE_UNITS.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  const shown = unit === 0 ? String(Math.round(amount)) : amount.toFixed(1);
  return `${shown} ${tr(BYTE_UNITS[unit])}`;
}

export function formatSpeed(bytesPerSecond) {
  return bytesPerSecond > 0 ? formatBytes(bytesPerSecond) + tr('/с') : '—';
}

export function formatEta(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '—';
  if (seconds < 60) return `~${Math.max(1, Math.round(seconds))}${tr(' сек')}`;
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `~${minutes}${tr(' мин')}`;
  const rest = minutes % 60;
  return `~${Math.floor(minutes / 60)}${tr(' ч')}${rest ? ` ${rest}${tr(' мин')}` : ''}`;
}

const dateFormats = new Map();
const collators = new Map();

function dateFormat() {
  let format = dateFormats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, {
      day: '2-digit',
      month: '2-digit',
      year: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
    });
    dateFormats.set(locale, format);
  }
  return format;
}

function collator() {
  let found = collators.get(locale);
  if (!found) {
    found = new Intl.Collator(locale);
    collators.set(locale, found);
  }
  return found;
}

// The time of a job's last sync; the origin markers that a job row may carry
// in place of a date mean it never ran here.
export function formatDate(value) {
  if (!value || ORIGIN_MARKERS.has(value)) return tr('Ещё не запускалась');
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '—';
  return dateFormat().format(date);
}

const STATUSES = {
  idle: ['Ожидает', ''],
  ready: ['Готово', 'good'],
  completed: ['Готово', 'good'],
  synchronizing: ['Синхронизация', ''],
  syncing: ['Синхронизация', 'active'],
  preparing: ['Подготовка', 'active'],
  waiting_connection: ['Ожидание связи', 'active'],
  scanning: ['Поиск файлов', 'active'],
  indexing: ['Проверка изменений', 'active'],
  reconciling: ['Сверка с сервером', 'active'],
  queued: ['В очереди', 'active'],
  paused: ['Пауза', ''],
  stopped: ['Остановлено', ''],
  offline: ['Папка недоступна', 'problem'],
  error: ['Ошибка синхронизации', 'problem'],
  needs_binding: ['Нужно сопоставить', 'problem'],
  conflict: ['Требуется решение', 'problem'],
  paused_needs_review: ['Не запускалась после импорта', 'problem'],
};

function statusEntry(status) {
  return Object.hasOwn(STATUSES, status) ? STATUSES[status] : STATUSES.idle;
}

export function labelStatus(status) {
  return tr(statusEntry(status)[0]);
}

// "problem", "good", "active" or "" (neutral).
export function statusClass(status) {
  return statusEntry(status)[1];
}

export function priorityFor(jobId) {
  return dashboard.latestJobs.find((job) => job.id === jobId)?.priority || 'medium';
}

function rankOf(priority) {
  return priorityRank[priority] ?? priorityRank.medium;
}

// The job ids by priority, then by name; `selectedId` first when given.
export function orderedJobIds(selectedId) {
  const compare = collator().compare;
  const ids = [...dashboard.latestJobs]
    .sort((a, b) => rankOf(a.priority) - rankOf(b.priority) || compare(text(a.root_name), text(b.root_name)))
    .map((job) => job.id);
  if (selectedId !== undefined && ids[0] !== selectedId && ids.includes(selectedId)) {
    ids.splice(ids.indexOf(selectedId), 1);
    ids.unshift(selectedId);
  }
  return ids;
}

function isCurrentJob(job, runtime) {
  return Boolean(runtime.running) && runtime.current_job_id === job.id;
}

function queuePosition(job, runtime) {
  const queued = runtime.queued_job_ids;
  return Array.isArray(queued) ? queued.indexOf(job.id) + 1 : 0;
}

function percentOf(done, total) {
  return total ? Math.min(100, Math.round((num(done) * 100) / num(total))) : 0;
}

// A row's progress: { percent, detail, indeterminate }.
export function progressFor(job, runtime) {
  const { percent, detail, indeterminate } = rowProgress(job, runtime);
  return { percent, detail, indeterminate };
}

// The same, and whether the detail is a back-end text (`fromBackEnd`).
function rowProgress(job, runtime) {
  if (!isCurrentJob(job, runtime)) {
    const still = (detail) => ({ percent: 0, detail, indeterminate: false });
    switch (job.status) {
      case 'ready':
        return { percent: 100, detail: tr('Последняя проверка завершена'), indeterminate: false };
      case 'needs_binding':
        return still(tr('Настройки импортированы. Подтвердите связь с сервером.'));
      case 'paused_needs_review':
        return still(tr('Импортировано: проверьте и запустите'));
      case 'error':
        if (text(job.last_error) !== '') return { ...still(text(job.last_error)), fromBackEnd: true };
        return still(tr('Ошибка прошлой попытки — подробнее в журнале'));
      default:
        return still(tr('Ожидает запуска'));
    }
  }
  const phase = text(runtime.phase_status) || text(runtime.status);
  if (phase !== 'syncing') {
    if (phase === 'scanning') {
      const detail = `${tr('Найдено ')}${num(runtime.check_completed)}${tr(' файлов · ')}${formatBytes(runtime.check_bytes)}`;
      return { percent: 0, detail, indeterminate: true };
    }
    if ((phase === 'indexing' || phase === 'reconciling') && num(runtime.check_total) !== 0) {
      const detail = `${tr('Проверено ')}${num(runtime.check_completed)}${tr(' из ')}${num(runtime.check_total)}${tr(' файлов')}`;
      return { percent: percentOf(runtime.check_completed, runtime.check_total), detail, indeterminate: false };
    }
    return { percent: 0, detail: labelStatus(runtime.status), indeterminate: true };
  }
  const totalFiles = num(runtime.current_job_total_files);
  if (totalFiles === 0) {
    if (job.mode === 'SyncVersions') return { percent: 0, detail: tr('Двусторонний обмен изменениями'), indeterminate: true };
    return { percent: 100, detail: tr('Изменений для передачи нет'), indeterminate: false };
  }
  const doneBytes = num(runtime.current_job_completed_bytes);
  const totalBytes = num(runtime.current_job_total_bytes);
  const percent = totalBytes
    ? percentOf(doneBytes, totalBytes)
    : percentOf(runtime.current_job_completed_files, totalFiles);
  const detail =
    `${num(runtime.current_job_completed_files)}${tr(' из ')}${totalFiles}${tr(' файлов · ')}` +
    `${formatBytes(doneBytes)}${tr(' из ')}${formatBytes(totalBytes)}`;
  return { percent, detail, indeterminate: false };
}

// The transfer speed of the current job from the bytes it has done, sampled
// at each drawing. A new job or a pause starts the measurement afresh.
export function createSpeedMeter() {
  let samples = [];
  let speed = 0;
  let speedAt = 0;
  let measured = null;
  return {
    // `at` in ms; answers the shown speed (bytes per second, 0 for none),
    // whether it is stable and the remaining seconds (NaN when unknown).
    measure(at, transferKey, completedBytes, totalBytes, paused) {
      if (transferKey !== measured) {
        measured = transferKey;
        samples = [];
        speed = 0;
        speedAt = 0;
      }
      samples.push([at, completedBytes]);
      samples = samples.filter(([time]) => at - time <= SPEED_WINDOW_MS).slice(-SPEED_SAMPLES_MAX);
      let raw = 0;
      let bytes = 0;
      if (samples.length >= 2) {
        const [firstAt, firstBytes] = samples[0];
        const [lastAt, lastBytes] = samples[samples.length - 1];
        bytes = Math.max(0, lastBytes - firstBytes);
        if (lastAt > firstAt) raw = (bytes * 1000) / (lastAt - firstAt);
      }
      if (raw > 0 && bytes >= SPEED_MIN_BYTES) {
        speed = speed === 0 ? raw : 0.65 * speed + 0.35 * raw;
        speedAt = at;
      } else if (at - speedAt > SPEED_HOLD_MS) {
        speed = 0;
      }
      const stable = !paused && speed > 0 && at - speedAt <= SPEED_HOLD_MS;
      const remaining = stable && totalBytes > 0 ? Math.max(0, totalBytes - completedBytes) / speed : NaN;
      return { speed, stable, remaining };
    },
  };
}

const speedMeter = createSpeedMeter();

function telemetry() {
  const runtime = dashboard.latestRuntime;
  return speedMeter.measure(
    now(),
    `${text(runtime.current_job_id)}|${Boolean(runtime.paused)}`,
    num(runtime.current_job_completed_bytes),
    num(runtime.current_job_total_bytes),
    Boolean(runtime.paused),
  );
}

// ---------------------------------------------------------------------------
// Storage

function readStoredJson(key) {
  try {
    return JSON.parse(localStorage.getItem(key) ?? 'null');
  } catch {
    return null;
  }
}

function storeJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (error) {
    console.warn('local storage refused', key, messageOf(error));
  }
}

function readAutoSyncJobs() {
  const stored = readStoredJson(AUTO_SYNC_KEY);
  return Array.isArray(stored) ? stored.filter((id) => typeof id === 'string') : [];
}

// ---------------------------------------------------------------------------
// Activity log

const activity = {
  entries: readActivityEntries(),
  repeatTimes: new Map(),
  // The last key and message each state channel reported, for states that
  // repeat only on a change, and per text the channel that last logged it
  // and when (see appendStateActivity).
  lastStateKeys: new Map(),
  lastStateMessages: new Map(),
  stateTextsLogged: new Map(),
};

function readActivityEntries() {
  const stored = readStoredJson(ACTIVITY_LOG_KEY);
  if (!Array.isArray(stored)) return [];
  return stored
    .filter((entry) => entry && typeof entry.time === 'string' && typeof entry.message === 'string')
    .slice(-ACTIVITY_ENTRIES_MAX);
}

// Adds an entry unless the same repeat key was used in the last minute;
// answers whether it did.
export function appendActivity(message, repeatKey = message) {
  if (!message) return false;
  const last = activity.repeatTimes.get(repeatKey);
  if (last !== undefined && now() - last < ACTIVITY_REPEAT_MS) return false;
  addActivityEntry(message, repeatKey);
  return true;
}

function addActivityEntry(message, repeatKey) {
  const at = now();
  activity.repeatTimes.set(repeatKey, at);
  if (activity.repeatTimes.size > ACTIVITY_REPEAT_KEYS_MAX) {
    for (const [key, time] of activity.repeatTimes) {
      if (at - time > ACTIVITY_REPEAT_MS) activity.repeatTimes.delete(key);
    }
  }
  activity.entries.push({ time: new Date(at).toLocaleString(locale), message });
  if (activity.entries.length > ACTIVITY_ENTRIES_MAX) activity.entries.splice(0, activity.entries.length - ACTIVITY_ENTRIES_MAX);
  storeJson(ACTIVITY_LOG_KEY, activity.entries);
  renderActivityLog();
}

// A state that every poll or reload reports again. While it is live (a queue
// or a backup running) it is logged under the usual one-minute rule; a
// settled state (an idle queue, a finished backup, a folder's last error) is
// logged whenever it is reached, however soon it comes back, but not once
// more every minute, so that it never crowds the log's last entries out; so
// is a state that `reached` says was reached anew (the end of another run)
// though it reads as before. An empty message records that the channel has
// nothing to say, so the same state reached again is logged again. A text
// that another channel is saying (a folder's error that the queue reported)
// or logged in the last minute is not logged twice, nor is the text of a
// channel whose state changed without changing what it says (a queue that
// ends on the error it reported while it ran).
function appendStateActivity(channel, message, repeatKey, live, reached = false) {
  const previous = activity.lastStateKeys.get(channel);
  const previousMessage = activity.lastStateMessages.get(channel);
  activity.lastStateKeys.set(channel, repeatKey);
  activity.lastStateMessages.set(channel, message);
  if (!live && previous === repeatKey && !reached) return;
  if (!message || (previous !== repeatKey && previousMessage === message && !reached)) return;
  for (const [other, said] of activity.lastStateMessages) {
    if (other !== channel && said === message) return;
  }
  const logged = activity.stateTextsLogged.get(message);
  if (logged && logged.channel !== channel && now() - logged.at < ACTIVITY_REPEAT_MS) return;
  if (live && !appendActivity(message, repeatKey)) return;
  if (!live) addActivityEntry(message, repeatKey);
  activity.stateTextsLogged.delete(message);
  activity.stateTextsLogged.set(message, { channel, at: now() });
  if (activity.stateTextsLogged.size > ACTIVITY_REPEAT_KEYS_MAX) {
    activity.stateTextsLogged.delete(activity.stateTextsLogged.keys().next().value);
  }
}

// Left alone while it has the focus, and while the window is hidden.
function renderActivityLog() {
  const log = $('activity-log');
  if (document.activeElement === log || document.hidden) return;
  // Each message is isolated from its time and from the entries around it.
  log.value = activity.entries.map((entry) => `${entry.time}  ${isolate(entry.message)}`).join('\n');
  log.scrollTop = log.scrollHeight;
}

// ---------------------------------------------------------------------------
// Commands

function nativeInvoke(command, args) {
  const shell = globalThis.tervoxInvoke;
  if (typeof shell !== 'function') return Promise.reject(new Error(`${command}: no command bridge`));
  try {
    return Promise.resolve(args === undefined ? shell(command) : shell(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Calls a command; a failure that asks for the Master Key unlocks it and
// repeats the same call once.
export async function invoke(command, args) {
  try {
    return await nativeInvoke(command, args);
  } catch (error) {
    if (!messageOf(error).includes('KEY_RECOVERY_REQUIRED')) throw error;
    await recoverKey();
    return nativeInvoke(command, args);
  }
}

// One key recovery at a time; callers that arrive meanwhile share it.
function recoverKey() {
  if (!dashboard.keyRecoveryPromise) {
    dashboard.keyRecoveryPromise = runKeyRecovery().finally(() => {
      dashboard.keyRecoveryPromise = null;
    });
  }
  return dashboard.keyRecoveryPromise;
}

async function runKeyRecovery() {
  const answer = await nativeInvoke('recover_master_key');
  if (answer?.ready) return;
  if (!answer?.requires_confirmation) throw new Error(tr('Не удалось получить ключ шифрования'));
  return confirmKeyAccess(Array.isArray(answer.methods) ? answer.methods : []);
}

function fillMethods(select, methods, known) {
  select.replaceChildren();
  for (const method of methods) {
    if (!known.includes(method)) continue;
    select.append(new Option(tr(METHOD_LABELS[method]), method));
  }
}

function confirmKeyAccess(methods) {
  const dialog = $('key-dialog');
  const form = $('key-form');
  const code = form.elements.code;
  const submit = form.querySelector('[type="submit"]');
  fillMethods($('key-method'), methods, Object.keys(METHOD_LABELS));
  const local = methods.some((method) => String(method).startsWith('local-'));
  code.type = local ? 'password' : 'text';
  code.autocomplete = local ? 'off' : 'one-time-code';
  drawText(
    $('key-description'),
    local
      ? 'Ключ открывается на этом компьютере. Используйте код восстановления или отдельную фразу шифрования, а не пароль входа.'
      : 'Подтвердите получение существующего ключа кодом из письма или приложения-аутентификатора.',
  );
  form.reset();
  $('key-error').textContent = '';
  return new Promise((resolve, reject) => {
    const finish = () => {
      form.removeEventListener('submit', onSubmit);
      $('cancel-key').removeEventListener('click', onCancel);
      dialog.removeEventListener('cancel', onEscape);
      form.reset();
      dialog.close();
    };
    const onSubmit = async (event) => {
      event.preventDefault();
      submit.disabled = true;
      $('key-error').textContent = '';
      const method = $('key-method').value;
      try {
        if (method.startsWith('local-')) {
          await nativeInvoke('unlock_local_master_key', {
            method: method === 'local-recovery' ? 'recovery' : 'passphrase',
            secret: code.value,
          });
        } else {
          await nativeInvoke('confirm_master_key', { method, code: code.value });
        }
        finish();
        resolve();
      } catch (error) {
        showValue($('key-error'), messageOf(error));
      } finally {
        submit.disabled = false;
      }
    };
    const onCancel = () => {
      finish();
      reject(new Error(tr('Получение ключа отменено')));
    };
    const onEscape = (event) => {
      event.preventDefault();
      onCancel();
    };
    form.addEventListener('submit', onSubmit);
    $('cancel-key').addEventListener('click', onCancel);
    dialog.addEventListener('cancel', onEscape);
    dialog.showModal();
  });
}

// ---------------------------------------------------------------------------
// Session and polling

async function restoreSession() {
  try {
    const version = await invoke('app_version');
    drawParts('app-version', ['v', valuePart(version)]);
    drawParts('app-title', ['Tervox Sync v', valuePart(version)]);
    document.title = `Tervox Sync v${isolate(version)}`;
  } catch (error) {
    console.warn('Не удалось прочитать версию приложения', messageOf(error));
  }
  let session;
  try {
    session = await invoke('session_status');
  } catch (error) {
    console.warn('Не удалось прочитать сохранённую сессию', messageOf(error));
    session = { signed_in: false, email: null };
  }
  await renderSession(session);
}

async function renderSession(session) {
  const signedIn = Boolean(session?.signed_in);
  const buttons = $('appearance-buttons');
  if (signedIn) $('download-update').before(buttons);
  else $('auth-appearance-slot').append(buttons);
  dashboard.signedIn = signedIn;
  $('dashboard').hidden = !signedIn;
  if (signedIn) leaveAuthScreen();
  $('auth-screen').hidden = signedIn;
  if (signedIn && !text(session.email)) drawText($('connection-text'), 'аккаунт TERVOX');
  else showValue('connection-text', signedIn ? session.email : '');
  if (signedIn) {
    await refreshJobs();
    if (dashboard.signedIn) startStatusPolling();
  } else {
    stopStatusPolling();
    dashboard.latestJobs = [];
    dashboard.latestRuntime = initialRuntime();
    removeSubfolderPanels();
    renderJobs(true);
  }
  renderActivityLog();
}

// A field of the sign-in screen (the e-mail field takes the focus at load)
// keeps its caret blinking, unseen, once the screen is hidden unless it loses
// the focus first; the web view then wakes for every frame of the display
// while the window stays open, though nothing on screen changes.
function leaveAuthScreen() {
  const focused = document.activeElement;
  if (focused && focused !== document.body && $('auth-screen').contains(focused)) focused.blur();
}

function startStatusPolling() {
  if (dashboard.refreshTimer !== null) return;
  dashboard.refreshTimer = setInterval(updateRuntime, STATUS_POLL_MS);
  updateRuntime();
  if (dashboard.backupRefreshTimer === null) dashboard.backupRefreshTimer = setInterval(updateBackupStatus, BACKUP_POLL_MS);
  updateBackupStatus();
}

function stopStatusPolling() {
  clearInterval(dashboard.refreshTimer);
  clearInterval(dashboard.backupRefreshTimer);
  dashboard.refreshTimer = null;
  dashboard.backupRefreshTimer = null;
}

// One status poll; never overlaps another, so a slow answer delays the next.
async function updateRuntime() {
  if (!dashboard.signedIn || dashboard.runtimeRefreshInFlight) return;
  dashboard.runtimeRefreshInFlight = true;
  const previousStatus = text(dashboard.latestRuntime.status);
  const previousJobId = text(dashboard.latestRuntime.current_job_id);
  const startedRuns = dashboard.startedRuns;
  try {
    const runtime = await invoke('sync_runtime_status');
    if (!dashboard.signedIn) return;
    dashboard.latestRuntime = runtime ?? initialRuntime();
    const runEnded = !dashboard.latestRuntime.running && startedRuns > dashboard.endedRuns;
    if (runEnded) {
      dashboard.endedRuns = startedRuns;
      // A row whose run started and ended between two polls looks as before
      // it; its start button still says it is starting.
      dashboard.tableSignature = '';
      dashboard.rowSignatures.clear();
    }
    renderRuntime(runEnded);
    const settled =
      runEnded ||
      (!runtime.running && (text(runtime.current_job_id) !== previousJobId || text(runtime.status) !== previousStatus));
    const stale = Boolean(runtime.running) && now() - dashboard.lastJobsRefreshAt > JOBS_REFRESH_WHILE_RUNNING_MS;
    if (settled || stale) await refreshJobs();
  } catch (error) {
    console.warn('Не удалось получить статус очереди', messageOf(error));
  } finally {
    dashboard.runtimeRefreshInFlight = false;
  }
}

async function updateBackupStatus() {
  if (!dashboard.signedIn) return;
  try {
    const backup = await invoke('full_backup_status');
    if (!dashboard.signedIn) return;
    dashboard.latestBackup = backup ?? initialBackup();
    renderBackup();
  } catch (error) {
    console.warn('Не удалось получить статус полной копии', messageOf(error));
  }
}

async function refreshJobs() {
  if (!dashboard.signedIn) return;
  try {
    const jobs = await invoke('sync_jobs');
    if (!dashboard.signedIn) return;
    dashboard.latestJobs = Array.isArray(jobs) ? jobs : [];
    dashboard.lastJobsRefreshAt = now();
    for (const job of dashboard.latestJobs) {
      const failed = job.status === 'error' && text(job.last_error) !== '';
      appendStateActivity(
        `job|${job.id}`,
        failed ? `Ошибка «${isolate(job.root_name)}»: ${isolate(job.last_error)}` : '',
        failed ? `job-error|${job.id}|${job.last_error}` : '',
        false,
      );
    }
    renderRuntime();
  } catch (error) {
    const message = messageOf(error);
    if (message.startsWith('Локальная база занята') || message.startsWith('Проверка выполняется;')) return;
    appendActivity(tr('Не удалось получить папки: ') + isolate(message), `folders-error|${message}`);
  }
}

// ---------------------------------------------------------------------------
// Drawing: queue card, folder table, metric strip, backup card

function trimTrailingSeparators(path) {
  return text(path).replace(/[\\/]+$/, '');
}

// Logs the queue's state and draws the queue card and the folder table;
// `runEnded`: a run this page started has just been seen to end. A hidden
// window logs what the polls report but draws nothing until it is shown
// again; a drawing writes only what has changed.
export function renderRuntime(runEnded = false) {
  const runtime = dashboard.latestRuntime;
  const running = Boolean(runtime.running);
  const status = text(runtime.status);
  const backendMessage = text(runtime.message);
  const repeatKey = [
    String(running),
    status,
    text(runtime.current_job_id),
    backendMessage.startsWith('Ошибка') ? backendMessage : '',
  ].join('|');
  appendStateActivity('queue', backendMessage || tr('Очередь пуста'), repeatKey, running, runEnded);
  if (document.hidden) return;

  const job = dashboard.latestJobs.find((candidate) => candidate.id === runtime.current_job_id);
  const file = text(runtime.current_file) || text(runtime.check_path);
  // The folder's path and the file's, each component isolated on its own.
  let shownPath = [];
  if (job) shownPath = file ? [pathPart(trimTrailingSeparators(job.local_path)), '/', pathPart(file)] : [pathPart(job.local_path)];

  let title;
  if (running) {
    title = shownPath.length > 0 && text(job.local_path) + file !== '' ? shownPath : [tr('Очередь запускается')];
    if (num(runtime.current_file_total_bytes) !== 0) title = [...title, ` · ${formatBytes(runtime.current_file_total_bytes)}`];
  } else if (status === 'completed') {
    title = [tr('Синхронизация завершена')];
  } else if (status === 'paused') {
    title = [tr('Синхронизация остановлена')];
  } else {
    title = [tr('Очередь пуста')];
  }
  drawParts('queue-title', title);

  let message = '';
  if (runtime.paused) message = tr('Пауза · текущий блок завершается; продолжение без повторной сверки');
  else if (!running && status === 'idle') message = tr('Выберите папку и нажмите «Старт».');
  const messageLine = $('queue-message');
  setText(messageLine, message);
  setHidden(messageLine, message === '');

  const queued = Array.isArray(runtime.queued_job_ids) ? runtime.queued_job_ids.length : 0;
  setText(
    'queue-progress',
    `${tr('Папки: ')}${tr('в работе ')}${runtime.current_job_id ? 1 : 0}` +
      `${tr(' · в очереди ')}${queued}${tr(' · завершено: ')}${num(runtime.completed_jobs)}`,
  );

  setHidden($('stop-queue'), !running);
  $('queue-card').classList.toggle('running', running);

  renderJobs(false);
  renderLiveTelemetry();
}

function visibleJobs() {
  const search = $('folder-search').value.trim().toLowerCase();
  const jobs = dashboard.latestJobs.filter(
    (job) =>
      !search || text(job.root_name).toLowerCase().includes(search) || text(job.local_path).toLowerCase().includes(search),
  );
  const compare = collator().compare;
  const byName = (a, b) => compare(text(a.root_name), text(b.root_name));
  switch ($('sort-folders').value) {
    case 'name':
      return jobs.sort(byName);
    case 'size':
      return jobs.sort((a, b) => num(b.total_bytes) - num(a.total_bytes));
    default:
      return jobs.sort((a, b) => rankOf(a.priority) - rankOf(b.priority) || byName(a, b));
  }
}

// What a row's markup is built from. Beyond the state and progress that every
// poll may move, it holds the texts a row shows and its place in the queue,
// so that a changed row is never left as it was.
function rowSignature(job, runtime, position) {
  const current = isCurrentJob(job, runtime);
  return JSON.stringify([
    job.id,
    job.status,
    num(job.total_bytes),
    text(job.priority),
    current ? text(runtime.status) : '',
    current ? text(runtime.phase_status) : '',
    current ? num(runtime.check_total) : 0,
    current ? num(runtime.current_job_completed_files) : 0,
    current ? num(runtime.current_job_total_files) : 0,
    current ? num(runtime.check_completed) : 0,
    current ? text(runtime.check_path) : '',
    current ? num(runtime.current_job_completed_bytes) : 0,
    current ? num(runtime.check_bytes) : 0,
    current,
    queuePosition(job, runtime),
    position,
    text(job.root_name),
    text(job.local_path),
    text(job.mode),
    text(job.encryption),
    text(job.remote_root_id),
    text(job.last_sync_at),
    text(job.last_error),
  ]);
}

function stateButtons(job, runtime) {
  const stop = `<button class="small danger" type="button" data-action="stop">${escapeHtml(tr('■ Стоп'))}</button>`;
  if (job.status === 'needs_binding') {
    return `<button class="small" type="button" disabled>${escapeHtml(tr('Нужно сопоставить'))}</button>`;
  }
  if (isCurrentJob(job, runtime)) {
    const toggle = runtime.paused
      ? `<button class="small" type="button" data-action="resume">${escapeHtml(tr('▶ Продолжить'))}</button>`
      : `<button class="small" type="button" data-action="pause">${escapeHtml(tr('Ⅱ Пауза'))}</button>`;
    return toggle + stop;
  }
  const position = queuePosition(job, runtime);
  if (position > 0) {
    return `<span class="queued-note">${escapeHtml(`${tr('В очереди')} · ${position}`)}</span>${stop}`;
  }
  return `<button class="small primary" type="button" data-action="start">${escapeHtml(tr('▶ Старт'))}</button>`;
}

function rowMarkup(job, runtime, position) {
  const current = isCurrentJob(job, runtime);
  const shownStatus = current ? text(runtime.status) : queuePosition(job, runtime) > 0 ? 'queued' : text(job.status);
  const progress = rowProgress(job, runtime);
  const shownDetail = progress.fromBackEnd ? isolate(progress.detail) : progress.detail;
  const progressText = progress.indeterminate ? shownDetail : `${progress.percent}% · ${shownDetail}`;
  const animated = current && progress.indeterminate;
  const storage = text(job.remote_root_id).startsWith('shared-')
    ? tr('Общая папка · хранение у владельца')
    : job.encryption === 'Encrypted'
      ? tr('Зашифровано')
      : tr('Без шифрования');
  // An origin marker in place of a date reads "never run": nothing completed.
  const synced = !text(job.last_sync_at)
    ? `<strong>${escapeHtml(tr('Ещё не было'))}</strong>`
    : ORIGIN_MARKERS.has(job.last_sync_at)
      ? `<strong>${escapeHtml(formatDate(job.last_sync_at))}</strong>`
      : `<strong>${escapeHtml(formatDate(job.last_sync_at))}</strong><small>${escapeHtml(tr('Завершено'))}</small>`;
  const auto =
    job.mode === 'SyncVersions'
      ? `<label class="auto-toggle" title="${escapeHtml(tr('Сверять обе стороны каждые 30 секунд'))}">` +
        `<input type="checkbox" data-action="auto"${dashboard.autoSyncJobs.includes(job.id) ? ' checked' : ''}>` +
        `${escapeHtml(tr(' Авто'))}</label>`
      : '';
  const badgeClass = statusClass(shownStatus);
  return (
    `<div class="job-row" role="row" data-job-id="${escapeHtml(job.id)}">` +
    `<span class="cell-number" role="cell">${position}</span>` +
    `<div class="cell-folder" role="cell">` +
    `<button class="tree-toggle" type="button" title="${escapeHtml(tr('Подпапки'))}" aria-expanded="false">▸</button>` +
    `<span class="folder-icon" aria-hidden="true">▰</span>` +
    `<div class="cell-lines"><strong class="folder-name" title="${escapeHtml(isolate(job.root_name))}">${isolatedHtml(job.root_name)}</strong>` +
    `<small class="folder-path" title="${isolatedPathHtml(job.local_path)}">${isolatedPathHtml(job.local_path)} · ${isolatedHtml(labelMode(job.mode))}</small></div>` +
    `</div>` +
    `<div class="cell-size" role="cell"><strong>${escapeHtml(formatBytes(job.total_bytes))}</strong><small class="storage-note">${escapeHtml(storage)}</small></div>` +
    `<div class="cell-state" role="cell">` +
    `<div class="cell-lines"><span class="badge${badgeClass ? ` ${badgeClass}` : ''}" title="${escapeHtml(labelStatus(shownStatus))}">${escapeHtml(labelStatus(shownStatus))}</span>` +
    `<small class="progress-text" title="${escapeHtml(progressText)}">${escapeHtml(progressText)}</small></div>` +
    `<div class="progress-track${animated ? ' indeterminate' : ''}"><div class="progress-bar" style="width: ${animated ? 38 : progress.percent}%"></div></div>` +
    `</div>` +
    `<div class="cell-sync" role="cell">${synced}</div>` +
    `<div class="cell-controls" role="cell"><div class="state-buttons">${stateButtons(job, runtime)}</div>` +
    `<div class="row-buttons"><button class="small icon" type="button" data-action="settings" title="${escapeHtml(tr('Настройки папки'))}">⚙</button>` +
    `<button class="small" type="button" data-action="decisions">${escapeHtml(tr('Решения'))}</button>${auto}</div></div>` +
    `</div>`
  );
}

function rowElement(markup) {
  const template = document.createElement('template');
  template.innerHTML = markup;
  return template.content.firstElementChild;
}

function openPanels() {
  const panels = new Map();
  for (const panel of $('job-list').querySelectorAll(':scope > .subfolder-panel')) panels.set(panel.dataset.panelFor, panel);
  return panels;
}

function markTreeOpen(row) {
  const toggle = row.querySelector('.tree-toggle');
  toggle.textContent = '▾';
  toggle.setAttribute('aria-expanded', 'true');
}

function removeSubfolderPanels() {
  for (const panel of $('job-list').querySelectorAll('.subfolder-panel')) panel.remove();
}

// Redraws the folder table when anything it shows has changed: in place, row
// by row, while the rows keep their order; else as a whole. Open subfolder
// panels stay under their rows. A redraw that finds nothing changed draws
// only the metric strip.
export function renderJobs(force) {
  const runtime = dashboard.latestRuntime;
  // The rows' signatures are a function of these alone (the folder list is
  // replaced, never changed in place): an idle poll that brings the same
  // answer skips sorting and signing every row again.
  const inputs = [
    dashboard.latestJobs,
    JSON.stringify(runtime),
    $('folder-search').value,
    $('sort-folders').value,
    collator(),
  ];
  const sameInputs =
    dashboard.tableSignature !== '' && inputs.every((input, index) => input === dashboard.tableInputs[index]);
  if (!force && sameInputs) {
    renderMetrics();
    return;
  }
  const jobs = visibleJobs();
  const signatures = jobs.map((job, index) => rowSignature(job, runtime, index + 1));
  const tableSignature = signatures.join('\n');
  dashboard.tableInputs = inputs;
  if (!force && tableSignature === dashboard.tableSignature) {
    renderMetrics();
    return;
  }
  dashboard.tableSignature = tableSignature;
  $('empty').hidden = jobs.length > 0;
  const list = $('job-list');
  const rows = [...list.querySelectorAll(':scope > .job-row')];
  const sameOrder =
    !force && rows.length === jobs.length && rows.every((row, index) => row.dataset.jobId === jobs[index].id);
  if (sameOrder) {
    jobs.forEach((job, index) => {
      if (dashboard.rowSignatures.get(job.id) === signatures[index]) return;
      const row = rowElement(rowMarkup(job, runtime, index + 1));
      if (rows[index].nextElementSibling?.classList.contains('subfolder-panel')) markTreeOpen(row);
      rows[index].replaceWith(row);
    });
  } else {
    const panels = openPanels();
    list.innerHTML = jobs.map((job, index) => rowMarkup(job, runtime, index + 1)).join('');
    for (const row of list.querySelectorAll(':scope > .job-row')) {
      const panel = panels.get(row.dataset.jobId);
      if (!panel) continue;
      row.after(panel);
      markTreeOpen(row);
    }
  }
  dashboard.rowSignatures = new Map(jobs.map((job, index) => [job.id, signatures[index]]));
  renderMetrics();
  bindFolderTrees(
    invoke,
    () => dashboard.latestJobs,
    () => Boolean(dashboard.latestRuntime.running),
    formatBytes,
    onSubfolderSaved,
    escapeHtml,
    isolate,
    isolatePath,
  );
}

async function onSubfolderSaved() {
  await refreshJobs();
  appendActivity(tr('Правило сохранено. Передача не запущена.'));
}

function renderLiveTelemetry() {
  const runtime = dashboard.latestRuntime;
  if (!runtime.running || !runtime.current_job_id) return;
  const row = [...$('job-list').querySelectorAll(':scope > .job-row')].find(
    (candidate) => candidate.dataset.jobId === runtime.current_job_id,
  );
  if (!row) return;
  telemetry();
  const done = num(runtime.current_job_completed_bytes);
  const total = num(runtime.current_job_total_bytes);
  const percent = percentOf(done, total);
  const fileTotal = num(runtime.current_file_total_bytes);
  const bytes = `${formatBytes(runtime.current_file_bytes)}${tr(' из ')}${formatBytes(fileTotal)}`;
  const fileName = text(runtime.current_file);
  const detail =
    fileTotal === 0
      ? [tr('Подготовка / сверка файлов…')]
      : [tr('Передача: '), fileName ? pathPart(fileName) : tr('файл'), ` · ${bytes}`];
  const parts = [`${percent}% · ${formatBytes(done)}${tr(' из ')}${formatBytes(total)} · `, ...detail];
  const line = partsText(parts);
  const progressText = row.querySelector('.progress-text');
  drawParts(progressText, parts);
  if (progressText.title !== line) progressText.title = line;
  const track = row.querySelector('.progress-track');
  if (track.classList.contains('indeterminate')) track.classList.remove('indeterminate');
  setWidth(track.firstElementChild, percent);
}

// Writes that leave the document alone when it already shows the value: an
// element or its id.
function setText(element, value) {
  const target = typeof element === 'string' ? $(element) : element;
  if (target.textContent !== value) target.textContent = value;
}

function setHidden(element, hidden) {
  if (element.hidden !== hidden) element.hidden = hidden;
}

function setWidth(element, percent) {
  const width = `${percent}%`;
  if (element.style.width !== width) element.style.width = width;
}

function renderMetrics() {
  const jobs = dashboard.latestJobs;
  const runtime = dashboard.latestRuntime;
  const running = Boolean(runtime.running);
  const paused = Boolean(runtime.paused);
  setText('stat-folders', String(jobs.length));
  setText('stat-size', formatBytes(jobs.reduce((sum, job) => sum + num(job.total_bytes), 0)));
  setText('stat-done', String(jobs.filter((job) => job.status === 'ready').length));
  setText('stat-errors', String(jobs.filter((job) => ERROR_STATUSES.has(job.status)).length));
  setText('stat-syncing', running ? '1' : '0');
  const measured = running ? telemetry() : null;
  setText('stat-speed', measured && !paused && measured.speed > 0 ? formatSpeed(measured.speed) : '—');
  setText('stat-eta', measured && !paused ? formatEta(measured.remaining) : '—');
}

export function renderBackup() {
  const backup = dashboard.latestBackup;
  const running = Boolean(backup.running);
  const status = text(backup.status);
  const idle = !running && status === 'idle';
  if (!idle) {
    appendStateActivity(
      'backup',
      tr('Полная копия: ') + isolate(backup.message),
      `backup|${status}|${text(backup.current_task)}`,
      running,
    );
  }
  if (document.hidden) return;
  const card = $('full-backup-card');
  setHidden(card, idle);
  card.classList.toggle('idle', idle);
  const percent = num(backup.total_bytes)
    ? percentOf(backup.completed_bytes, backup.total_bytes)
    : percentOf(backup.completed_files, backup.total_files);
  drawParts(
    'backup-message',
    idle
      ? [tr('По кнопке: фото, данные или оба варианта.')]
      : text(backup.message)
        ? [valuePart(backup.message)]
        : [tr('Резервная копия не запускалась.')],
  );
  drawParts('backup-target', text(backup.target_path) ? [tr('Набор копии: '), pathPart(backup.target_path)] : []);
  let count;
  if (running) {
    count =
      `${num(backup.completed_files)}${tr(' из ')}${num(backup.total_files)}${tr(' файлов · ')}` +
      `${formatBytes(backup.completed_bytes)}${tr(' из ')}${formatBytes(backup.total_bytes)}`;
  } else if (status === 'completed') {
    count = `${num(backup.completed_files)} ${tr('файлов скопировано')}`;
  } else if (status === 'error') {
    count = tr('Ошибка копирования');
  } else {
    count = tr('Не запущено');
  }
  setText('backup-count', count);
  setWidth($('backup-progress'), percent);
  const stop = $('stop-full-backup');
  if (stop.disabled !== !running) stop.disabled = !running;
}

// ---------------------------------------------------------------------------
// Actions

function jobById(id) {
  return dashboard.latestJobs.find((job) => job.id === id);
}

function normalisedPath(path) {
  return text(path).replaceAll('\\', '/').toLowerCase().replace(/\/$/, '');
}

function newJobId() {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function setPasswordShown(shown) {
  const toggle = $('toggle-password');
  $('login-password').type = shown ? 'text' : 'password';
  toggle.textContent = shown ? '◌' : '◉';
  const label = tr(shown ? 'Скрыть пароль' : 'Показать пароль');
  toggle.title = label;
  toggle.setAttribute('aria-label', label);
}

function setSecondStep(shown) {
  $('login-confirmation').hidden = !shown;
  $('login-code').required = shown;
}

async function submitLogin(event) {
  event.preventDefault();
  const form = $('login-form');
  $('login-error').textContent = '';
  try {
    const answer = $('login-confirmation').hidden
      ? await invoke('login', { request: { email: form.elements.email.value, password: form.elements.password.value } })
      : await invoke('confirm_login', { method: $('login-method').value, code: $('login-code').value });
    if (answer?.requires_2fa) {
      fillMethods($('login-method'), Array.isArray(answer.methods) ? answer.methods : [], LOGIN_METHODS);
      setSecondStep(true);
      $('login-code').focus();
      drawText($('login-error'), 'Подтвердите вход кодом');
      return;
    }
    setSecondStep(false);
    form.reset();
    setPasswordShown(false);
    await renderSession(answer);
  } catch (error) {
    showValue($('login-error'), messageOf(error));
  }
}

async function signOut() {
  try {
    await invoke('logout');
  } catch (error) {
    console.warn('sign-out failed', messageOf(error));
    return;
  }
  await renderSession({ signed_in: false, email: null });
}

async function chooseFolderInto(input, errorLine) {
  errorLine.textContent = '';
  try {
    const path = await invoke('choose_folder');
    if (path) {
      input.value = path;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
  } catch (error) {
    drawParts(errorLine, [tr('Не удалось открыть выбор папки. Введите путь вручную. '), valuePart(messageOf(error))]);
    input.focus();
  }
}

async function submitJob(event) {
  event.preventDefault();
  const form = $('job-form');
  $('job-error').textContent = '';
  try {
    const answer = await invoke('add_job', {
      request: {
        id: newJobId(),
        device_id: 'local-device',
        local_path: form.elements.local_path.value,
        mode: form.elements.mode.value,
        encryption: form.elements.encryption.value,
      },
    });
    if (answer?.created) await invoke('provision_sync_job', { jobId: answer.job_id });
    form.reset();
    $('job-dialog').close();
    appendActivity(tr('Папка подключена. Нажмите «Старт», чтобы безопасно сверить содержимое.'));
    await refreshJobs();
  } catch (error) {
    showValue($('job-error'), messageOf(error));
  }
}

// The job and every configured folder inside it, in folder-list order.
function jobWithNested(job) {
  const root = normalisedPath(job.local_path);
  const nested = dashboard.latestJobs
    .filter((other) => other.id !== job.id && normalisedPath(other.local_path).startsWith(`${root}/`))
    .map((other) => other.id);
  return [job.id, ...nested];
}

async function startJob(button, job) {
  if (button.disabled) return;
  const label = button.textContent;
  button.disabled = true;
  button.textContent = tr('Запуск…');
  try {
    await invoke('start_sync_sequence', { jobId: job.id, orderedJobIds: jobWithNested(job) });
    dashboard.startedRuns += 1;
    updateRuntime();
  } catch (error) {
    const message = messageOf(error);
    appendActivity(tr('Не удалось запустить синхронизацию: ') + isolate(message), `start-error|${message}`);
    button.textContent = label;
    button.disabled = false;
  }
}

async function stopJob(job) {
  try {
    await invoke('stop_sync_job', { jobId: job.id });
    updateRuntime();
    await refreshJobs();
  } catch (error) {
    const message = messageOf(error);
    appendActivity(tr('Не удалось остановить синхронизацию: ') + isolate(message), `stop-error|${message}`);
  }
}

async function pauseOrResume(button, job, command) {
  button.disabled = true;
  try {
    await invoke(command, { jobId: job.id });
    updateRuntime();
  } catch (error) {
    button.disabled = false;
    appendActivity(uiError(error));
  }
}

const MODE_VALUES = { Archive: 'archive', Mirror: 'mirror', SyncVersions: 'sync_versions', FullBackup: 'full_backup' };

function modeValue(mode) {
  return MODE_VALUES[mode] ?? 'archive';
}

function openSettings(job) {
  const form = $('settings-form');
  form.elements.job_id.value = job.id;
  form.elements.mode.value = modeValue(job.mode);
  form.elements.priority.value = priorityFor(job.id);
  drawParts('settings-folder-name', [valuePart(job.root_name), ' · ', pathPart(job.local_path)]);
  $('settings-error').textContent = '';
  $('settings-dialog').showModal();
}

// A mode is sent only when it changes: a new mode restarts the folder's first
// comparison and is refused while anything syncs, so a change of priority
// alone must not send it.
async function submitSettings(event) {
  event.preventDefault();
  const form = $('settings-form');
  const jobId = form.elements.job_id.value;
  const mode = form.elements.mode.value;
  const job = jobById(jobId);
  $('settings-error').textContent = '';
  try {
    if (!job || modeValue(job.mode) !== mode) await invoke('set_job_mode', { jobId, mode });
    await invoke('set_job_priority', { jobId, priority: form.elements.priority.value });
    $('settings-dialog').close();
    appendActivity(tr('Настройки папки сохранены.'));
    await refreshJobs();
  } catch (error) {
    showValue($('settings-error'), messageOf(error));
  }
}

async function deleteJob() {
  const job = jobById($('settings-form').elements.job_id.value);
  if (!job) return;
  const runtime = dashboard.latestRuntime;
  if (runtime.running && runtime.current_job_id === job.id) {
    drawText($('settings-error'), 'Сначала остановите синхронизацию этой папки.');
    return;
  }
  const name = text(job.root_name);
  if (!window.confirm(tr('Удалить «') + isolate(name) + tr('» из списка синхронизаций?\n\nФайлы на компьютере и сервере удалены не будут.'))) return;
  try {
    await invoke('delete_sync_job', { jobId: job.id });
    $('settings-dialog').close();
    appendActivity(`${tr('Папка')} ${openQuote()}${isolate(name)}${tr('» удалена из списка синхронизаций. Файлы не удалялись.')}`);
    await refreshJobs();
  } catch (error) {
    showValue($('settings-error'), uiError(error));
  }
}

async function verifyContent() {
  const jobId = $('settings-form').elements.job_id.value;
  if (dashboard.latestRuntime.running) {
    drawText($('settings-error'), 'Сначала остановите передачу.');
    return;
  }
  if (!window.confirm(tr('Перечитать содержимое файлов при следующем запуске?'))) return;
  try {
    await invoke('clear_content_index', { jobId });
    $('settings-dialog').close();
    appendActivity(`${tr('Проверка содержимого')} · ${tr('Ожидает запуска')}`);
  } catch (error) {
    showValue($('settings-error'), uiError(error));
  }
}

function startIds(ids, failureKey, failureText) {
  return invoke('start_sync_sequence', { jobId: ids[0], orderedJobIds: ids })
    .then(() => {
      dashboard.startedRuns += 1;
      return updateRuntime();
    })
    .catch((error) => {
      const message = messageOf(error);
      appendActivity(tr(failureText) + isolate(message), `${failureKey}|${message}`);
    });
}

async function startAll() {
  if (dashboard.latestJobs.length === 0) return;
  const ids = orderedJobIds().filter((id) => jobById(id)?.status !== 'needs_binding');
  if (ids.length === 0) {
    appendActivity(tr('Сначала подтвердите сопоставление импортированных папок через «Папки сервера».'));
    return;
  }
  await startIds(ids, 'start-all-error', 'Не удалось запустить все папки: ');
}

async function stopQueue() {
  try {
    await invoke('stop_sync_sequence');
    appendActivity(tr('Останавливаем очередь; подтверждённые части сохраняются.'));
  } catch (error) {
    console.warn('stop of the queue failed', messageOf(error));
  }
}

function storeAutoSyncJobs() {
  storeJson(AUTO_SYNC_KEY, dashboard.autoSyncJobs);
}

function setAutoSync(jobId, ticked) {
  dashboard.autoSyncJobs = dashboard.autoSyncJobs.filter((id) => id !== jobId);
  if (ticked) dashboard.autoSyncJobs.push(jobId);
  storeAutoSyncJobs();
}

async function autoSyncTick() {
  if (!dashboard.signedIn || dashboard.latestRuntime.running || decisionsDialog.open || dashboard.latestBackup.running) {
    return;
  }
  const ids = dashboard.latestJobs
    .filter((job) => job.mode === 'SyncVersions' && job.status !== 'needs_binding' && dashboard.autoSyncJobs.includes(job.id))
    .map((job) => job.id);
  if (ids.length === 0) return;
  await startIds(ids, 'auto-sync-error', 'Автосинхронизация: ');
}

// The answers that can settle a pending item. A file the run left out (its
// name or its place cannot be synced; its reason says why and what to
// rename) has no server copy and is no conflict of two versions: the back end
// stores any answer for it and nothing changes, so none is offered.
const CONFLICT_REASON =
  'Обе стороны изменились либо нет подтверждённой общей версии. Выберите локальную, серверную или сохраните обе';

function decisionChoices(item) {
  if (text(item.deletion_fingerprint) !== '') {
    return [
      ['approve', 'Разрешить удаление'],
      ['retain', 'Не удалять'],
    ];
  }
  if (text(item.remote_copy) === '' && item.reason !== CONFLICT_REASON) return [];
  return [
    ['local', 'Оставить локальную'],
    ['remote', 'Принять серверную'],
    ['both', 'Сохранить обе'],
  ];
}

// The decisions dialog, made once and filled anew at each opening.
const decisionsDialog = document.createElement('dialog');
decisionsDialog.id = 'decisions-dialog';
decisionsDialog.className = 'dialog wide';

async function openDecisions(job) {
  let items;
  try {
    items = await invoke('sync_conflicts', { jobId: job.id });
  } catch (error) {
    const message = messageOf(error);
    appendActivity(tr('Не удалось открыть конфликты: ') + isolate(message), `conflict-error|${job.id}|${message}`);
    return;
  }
  const list = Array.isArray(items) ? items : [];
  const entries = list.map((item, index) => {
    const choices = decisionChoices(item);
    const buttons = choices
      .map(([choice, label]) => `<button type="button" data-item="${index}" data-choice="${choice}">${escapeHtml(tr(label))}</button>`)
      .join('');
    return (
      `<div class="decision" data-item="${index}"><strong class="decision-path">${isolatedPathHtml(item.path)}</strong>` +
      `<p class="decision-reason">${isolatedHtml(item.reason)}</p><div class="decision-buttons">${buttons}</div></div>`
    );
  });
  decisionsDialog.innerHTML =
    `<h2>${escapeHtml(tr('Решения синхронизации'))}</h2>` +
    `<p class="sub-line">${escapeHtml(tr('Изменённые данные сохранены. Выбор применяется при следующей сверке и повторно проверяется, если файлы изменились.'))}</p>` +
    `<div class="decision-list">${entries.length ? entries.join('') : `<p class="empty-state">${escapeHtml(tr('Открытых конфликтов нет.'))}</p>`}</div>` +
    `<p class="form-error decisions-error" role="alert"></p>` +
    `<menu class="dialog-buttons"><button class="primary" type="button" data-close>${escapeHtml(tr('Закрыть'))}</button></menu>`;
  decisionsDialog.querySelector('[data-close]').addEventListener('click', () => decisionsDialog.close());
  for (const button of decisionsDialog.querySelectorAll('[data-choice]')) {
    button.addEventListener('click', () => decide(job, list[Number(button.dataset.item)], button));
  }
  if (!decisionsDialog.open) decisionsDialog.showModal();
}

async function decide(job, item, button) {
  const entryButtons = [...button.parentElement.querySelectorAll('button')];
  const choice = button.dataset.choice;
  const alertLine = decisionsDialog.querySelector('.decisions-error');
  for (const entryButton of entryButtons) entryButton.disabled = true;
  try {
    if (choice === 'approve' || choice === 'retain') {
      await invoke('confirm_sync_deletion', {
        jobId: job.id,
        path: item.path,
        fingerprint: item.deletion_fingerprint,
        approve: choice === 'approve',
      });
    } else {
      await invoke('resolve_sync_conflict', { jobId: job.id, path: item.path, choice });
    }
    alertLine.textContent = '';
    appendActivity(
      tr('Решение сохранено для «') + isolatePath(item.path) + tr('». Нажмите Старт для применения.'),
      `conflict-resolution|${job.id}|${item.path}|${choice}`,
    );
  } catch (error) {
    showValue(alertLine, uiError(error));
    for (const entryButton of entryButtons) entryButton.disabled = false;
  }
}

async function submitBackup(event) {
  event.preventDefault();
  const form = $('backup-form');
  $('backup-error').textContent = '';
  try {
    await invoke('start_full_backup', {
      request: {
        target_path: form.elements.target_path.value,
        include_photos: form.elements.include_photos.checked,
        include_data: form.elements.include_data.checked,
        encrypted_containers: form.elements.encrypted_containers.checked,
      },
    });
    $('backup-dialog').close();
  } catch (error) {
    showValue($('backup-error'), messageOf(error));
  }
}

async function chooseBackupFolder() {
  try {
    const path = await invoke('choose_backup_folder');
    if (path) $('backup-form').elements.target_path.value = path;
  } catch (error) {
    console.warn('backup folder picker failed', messageOf(error));
  }
}

async function stopBackup() {
  try {
    await invoke('stop_full_backup');
    drawText($('backup-message'), 'Останавливаем копирование. Неполный файл не будет отмечен готовым.');
  } catch (error) {
    console.warn('stop of the backup failed', messageOf(error));
  }
}

async function downloadUpdate() {
  const button = $('download-update');
  button.disabled = true;
  drawText(button, 'Проверка обновления…');
  try {
    const answer = await invoke('download_update');
    appendActivity(text(answer?.message));
    if (answer?.status === 'current') {
      drawText(button, 'Последняя версия ✓');
      button.disabled = false;
    } else {
      drawText(button, 'Ожидает перезапуска');
    }
  } catch (error) {
    appendActivity(tr('Обновление: ') + isolate(messageOf(error)));
    drawText(button, 'Обновить ↓');
    button.disabled = false;
  }
}

async function copyLog() {
  const log = $('activity-log');
  try {
    await navigator.clipboard.writeText(log.value);
    appendActivity(tr('Журнал скопирован в буфер обмена.'));
  } catch {
    log.focus();
    log.select();
    document.execCommand('copy');
  }
}

// ---------------------------------------------------------------------------
// Server folders, attaching and the previous-profile import

function boundJob(rootId) {
  return dashboard.latestJobs.find((job) => job.remote_root_id === rootId);
}

const isShared = (rootId) => text(rootId).startsWith('shared-');

async function loadServerFolders() {
  if (serverFolders.rootsLoading) return;
  serverFolders.rootsGeneration += 1;
  const generation = serverFolders.rootsGeneration;
  serverFolders.rootsLoading = true;
  $('server-folders').disabled = true;
  $('server-folders-error').textContent = '';
  $('retry-server-folders').hidden = true;
  drawText($('remote-roots'), 'Загрузка серверных папок…');
  if (!$('server-dialog').open) $('server-dialog').showModal();
  try {
    const roots = await invoke('remote_roots');
    if (!Array.isArray(roots)) throw new Error(tr('Сервер вернул список папок в неизвестном формате'));
    if (generation !== serverFolders.rootsGeneration) return;
    serverFolders.remoteRoots = roots;
    renderRemoteRoots();
  } catch (error) {
    if (generation !== serverFolders.rootsGeneration) return;
    const message = messageOf(error);
    $('remote-roots').replaceChildren();
    drawText($('server-folders-error'), 'Не удалось получить папки. ', isolate(message));
    $('retry-server-folders').hidden = false;
    appendActivity(tr('Не удалось получить серверные папки: ') + isolate(message));
  } finally {
    if (generation === serverFolders.rootsGeneration) {
      serverFolders.rootsLoading = false;
      $('server-folders').disabled = false;
    }
  }
}

function renderRemoteRoots() {
  const roots = serverFolders.remoteRoots;
  if (roots.length === 0) {
    $('remote-roots').innerHTML = `<p class="empty-state">${escapeHtml(tr('На сервере пока нет папок.'))}</p>`;
    return;
  }
  $('remote-roots').innerHTML = roots
    .map((root, index) => {
      const job = boundJob(root.id);
      const action = !job
        ? `<button type="button" data-attach="${index}">${escapeHtml(tr('Сопоставить'))}</button>`
        : job.status === 'needs_binding'
          ? `<button type="button" class="primary" data-attach="${index}">${escapeHtml(tr('Подтвердить связь'))}</button>`
          : `<span class="badge good">${escapeHtml(tr('Подключена'))}</span>`;
      const heading = escapeHtml(isShared(root.id) ? tr('Общая · ') : '') + isolatedHtml(root.name);
      return (
        `<div class="root-card"><span class="root-icon" aria-hidden="true">☁</span>` +
        `<div class="root-text"><strong>${heading}</strong>` +
        `<span>${isolatedHtml(labelServerMode(root.mode))}${escapeHtml(` · ${num(root.device_count)}${tr(' устройств')}`)}</span>` +
        `<small>${job ? isolatedPathHtml(job.local_path) : escapeHtml(tr('Не подключена'))}</small></div>${action}</div>`
      );
    })
    .join('');
  for (const button of $('remote-roots').querySelectorAll('[data-attach]')) {
    button.addEventListener('click', () => openAttach(roots[Number(button.dataset.attach)]));
  }
}

function openAttach(root) {
  if (dashboard.latestRuntime.running) {
    drawText($('server-folders-error'), 'Сначала остановите очередь синхронизации.');
    return;
  }
  const form = $('attach-form');
  const job = boundJob(root.id);
  form.reset();
  form.elements.root_id.value = root.id;
  form.elements.local_path.value = job ? text(job.local_path) : '';
  const encryption = form.elements.encryption;
  encryption.disabled = isShared(root.id);
  if (isShared(root.id)) encryption.value = 'plain';
  else if (job) encryption.value = job.encryption === 'Plain' ? 'plain' : 'encrypted';
  else encryption.value = '';
  drawParts('attach-root-name', [valuePart(root.name), ' · ', valuePart(labelServerMode(root.mode))]);
  $('attach-error').textContent = '';
  $('attach-dialog').showModal();
}

async function submitAttach(event) {
  event.preventDefault();
  const form = $('attach-form');
  const submit = form.querySelector('[type="submit"]');
  if (submit.disabled) return;
  submit.disabled = true;
  $('attach-error').textContent = '';
  const rootId = form.elements.root_id.value;
  try {
    await invoke('attach_remote_root', {
      request: {
        root_id: rootId,
        local_path: form.elements.local_path.value.trim(),
        encryption: isShared(rootId) ? 'plain' : form.elements.encryption.value,
      },
    });
    appendActivity(tr('Сопоставление сохранено. Передача файлов не запускалась.'));
    $('attach-dialog').close();
    await refreshJobs();
    await loadServerFolders();
  } catch (error) {
    showValue($('attach-error'), messageOf(error));
  } finally {
    submit.disabled = false;
  }
}

const PRIORITY_WORDS = { high: 'высокий', medium: 'средний', low: 'низкий' };

function updateImportButton() {
  const ticked = $('profile-folders').querySelector('input[type="checkbox"]:checked');
  $('apply-profile-import').disabled = !(serverFolders.profileSnapshot && ticked);
}

async function previewProfile(sourcePath) {
  if (serverFolders.profileLoading) return;
  serverFolders.profileLoading = true;
  serverFolders.profileSnapshot = null;
  $('profile-error').textContent = '';
  $('apply-profile-import').disabled = true;
  $('choose-profile').disabled = true;
  drawText($('profile-folders'), 'Чтение списка папок прежней версии…');
  if (!$('profile-dialog').open) $('profile-dialog').showModal();
  try {
    const preview = await invoke('preview_profile_folders', { sourcePath });
    serverFolders.profileSnapshot = preview;
    drawText($('profile-source'), 'Только чтение: ', isolatePath(preview?.source_path));
    const folders = Array.isArray(preview?.folders) ? preview.folders : [];
    $('profile-folders').innerHTML = folders.length
      ? folders
          .map((folder) => {
            const priority = Object.hasOwn(PRIORITY_WORDS, folder.priority)
              ? escapeHtml(tr(PRIORITY_WORDS[folder.priority]))
              : isolatedHtml(folder.priority);
            const details =
              `${isolatedHtml(labelMode(folder.mode))}` +
              escapeHtml(` · ${folder.encryption === 'plain' ? tr('Без шифрования') : tr('Зашифровано')}${tr(' · приоритет: ')}`) +
              priority;
            return (
              `<label class="profile-folder"><input type="checkbox" value="${escapeHtml(folder.id)}">` +
              `<span class="cell-lines"><strong>${isolatedHtml(folder.root_name)}</strong><small>${isolatedPathHtml(folder.local_path)}</small>` +
              `<small>${details}</small></span></label>`
            );
          })
          .join('')
      : `<p class="empty-state">${escapeHtml(tr('В этом профиле нет папок текущего устройства.'))}</p>`;
  } catch (error) {
    $('profile-folders').replaceChildren();
    showValue($('profile-error'), messageOf(error));
  } finally {
    serverFolders.profileLoading = false;
    $('choose-profile').disabled = false;
    updateImportButton();
  }
}

async function chooseProfile() {
  try {
    const path = await invoke('choose_profile_database');
    if (path) await previewProfile(path);
  } catch (error) {
    showValue($('profile-error'), messageOf(error));
  }
}

async function applyProfileImport() {
  const snapshot = serverFolders.profileSnapshot;
  const button = $('apply-profile-import');
  const selected = [...$('profile-folders').querySelectorAll('input[type="checkbox"]:checked')].map((box) => box.value);
  if (!snapshot || button.disabled || selected.length === 0) return;
  button.disabled = true;
  $('profile-error').textContent = '';
  try {
    const result = await invoke('import_profile_folders', {
      request: { source_path: snapshot.source_path, fingerprint: snapshot.fingerprint, selected_ids: selected },
    });
    appendActivity(
      `${tr('Настройки импортированы: ')}${num(result?.imported)}${tr('. Уже существовали и не менялись: ')}` +
        `${num(result?.skipped)}${tr('. Подтвердите связи через «Папки сервера».')}`,
    );
    $('profile-dialog').close();
    serverFolders.profileSnapshot = null;
    await refreshJobs();
  } catch (error) {
    showValue($('profile-error'), messageOf(error));
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------
// Wiring

function bindControls() {
  $('login-form').addEventListener('submit', submitLogin);
  $('toggle-password').addEventListener('click', () => setPasswordShown($('login-password').type === 'password'));
  $('login').addEventListener('click', signOut);

  $('add-job').addEventListener('click', () => $('job-dialog').showModal());
  $('cancel-job').addEventListener('click', () => $('job-dialog').close());
  $('choose-folder').addEventListener('click', () => chooseFolderInto($('job-form').elements.local_path, $('job-error')));
  $('job-form').addEventListener('submit', submitJob);

  $('start-all').addEventListener('click', startAll);
  $('stop-queue').addEventListener('click', stopQueue);

  $('cancel-settings').addEventListener('click', () => $('settings-dialog').close());
  $('settings-form').addEventListener('submit', submitSettings);
  $('delete-job').addEventListener('click', deleteJob);

  $('full-backup').addEventListener('click', () => $('backup-dialog').showModal());
  $('cancel-backup').addEventListener('click', () => $('backup-dialog').close());
  $('choose-backup-folder').addEventListener('click', chooseBackupFolder);
  $('backup-form').addEventListener('submit', submitBackup);
  $('stop-full-backup').addEventListener('click', stopBackup);

  $('server-folders').addEventListener('click', loadServerFolders);
  $('retry-server-folders').addEventListener('click', loadServerFolders);
  $('close-server-folders').addEventListener('click', () => $('server-dialog').close());
  $('server-dialog').addEventListener('close', () => {
    serverFolders.rootsGeneration += 1;
    serverFolders.rootsLoading = false;
    $('server-folders').disabled = false;
  });
  $('import-profile').addEventListener('click', () => {
    $('server-dialog').close();
    previewProfile(null);
  });
  $('choose-attach-folder').addEventListener('click', () =>
    chooseFolderInto($('attach-form').elements.local_path, $('attach-error')),
  );
  $('cancel-attach').addEventListener('click', () => $('attach-dialog').close());
  $('attach-form').addEventListener('submit', submitAttach);

  $('choose-profile').addEventListener('click', chooseProfile);
  $('profile-folders').addEventListener('change', updateImportButton);
  $('apply-profile-import').addEventListener('click', applyProfileImport);
  $('close-profile').addEventListener('click', () => $('profile-dialog').close());

  $('copy-log').addEventListener('click', copyLog);
  $('activity-log').addEventListener('blur', renderActivityLog);
  $('folder-search').addEventListener('input', () => renderJobs(false));
  $('sort-folders').addEventListener('change', () => renderJobs(false));

  const list = $('job-list');
  list.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-action]');
    const job = button && jobById(button.closest('[data-job-id]')?.dataset.jobId);
    if (!job) return;
    switch (button.dataset.action) {
      case 'start':
        return startJob(button, job);
      case 'stop':
        return stopJob(job);
      case 'pause':
        return pauseOrResume(button, job, 'pause_sync_job');
      case 'resume':
        return pauseOrResume(button, job, 'resume_sync_job');
      case 'settings':
        return openSettings(job);
      case 'decisions':
        return openDecisions(job);
    }
  });
  list.addEventListener('change', (event) => {
    const box = event.target.closest('input[data-action="auto"]');
    const jobId = box?.closest('[data-job-id]')?.dataset.jobId;
    if (jobId) setAutoSync(jobId, box.checked);
  });
}

bindE2eRecovery(nativeInvoke, recoverKey, messageOf, showValue);
bindControls();
restoreSession();
dashboard.autoSyncJobs = readAutoSyncJobs();
document.body.append(decisionsDialog);
setInterval(autoSyncTick, AUTO_SYNC_MS);
initializeAppearance(() => {
  setPasswordShown($('login-password').type === 'text');
  for (const option of [...$('key-method').options, ...$('login-method').options]) option.text = tr(METHOD_LABELS[option.value]);
  removeSubfolderPanels();
  dashboard.tableSignature = '';
  dashboard.rowSignatures.clear();
  renderRuntime();
  renderBackup();
}, nativeInvoke);
$('verify-content').addEventListener('click', verifyContent);
$('download-update').addEventListener('click', downloadUpdate);
document.addEventListener('visibilitychange', () => {
  if (document.hidden) return;
  renderActivityLog();
  if (!dashboard.signedIn) return;
  renderRuntime();
  renderBackup();
});
