// The scripted back end: per-test answers by command name; every call is
// recorded with its exact argument object (or none, when the page sent no
// argument object). An answer is a value, a function of the arguments (which
// may return a promise, or throw a text to reject), or `fail(text)`.

import { HANG_LIMIT } from './hang.js';

export const IDLE_RUNTIME = {
  paused: false,
  running: false,
  status: 'idle',
  message: 'Очередь пуста',
  current_job_id: null,
  current_root_name: null,
  completed_jobs: 0,
  total_jobs: 0,
  processed_files: 0,
  uploaded_files: 0,
  phase_status: 'idle',
  last_network_error: null,
  network_failures: 0,
  check_completed: 0,
  check_total: 0,
  check_bytes: 0,
  check_path: '',
  current_job_total_files: 0,
  current_job_completed_files: 0,
  current_job_completed_bytes: 0,
  current_job_total_bytes: 0,
  current_file: null,
  current_file_bytes: 0,
  current_file_total_bytes: 0,
  active_workers: 0,
  queued_job_ids: [],
};

export const IDLE_BACKUP = {
  running: false,
  status: 'idle',
  message: 'Выберите диск для полной копии',
  target_path: null,
  current_task: null,
  completed_files: 0,
  total_files: 0,
  completed_bytes: 0,
  total_bytes: 0,
};

// A job row as sync_jobs lists it.
export function job(fields) {
  return {
    last_error: null,
    id: fields.id,
    local_path: `/home/user/${fields.id}`,
    remote_root_id: `root-${fields.id}`,
    root_name: fields.id,
    mode: 'Archive',
    encryption: 'Encrypted',
    status: 'ready',
    priority: 'medium',
    total_bytes: 1048576,
    updated_at: '2030-01-15T08:00:00.000Z',
    last_sync_at: '2030-01-15T08:30:00.000Z',
    ...fields,
  };
}

export function runtime(fields) {
  return { ...IDLE_RUNTIME, ...fields };
}

export function fail(text) {
  return () => {
    throw text;
  };
}

// The calls a back end received, in order, and waits for them.
export class CallLog {
  constructor() {
    this.calls = [];
    this.listeners = [];
    this.pending = 0;
    this.idleWaiters = [];
  }

  // Counts a call of the page as waiting for its answer until `answer` ends.
  async answering(answer) {
    this.pending += 1;
    try {
      return await answer();
    } finally {
      this.pending -= 1;
      if (this.pending === 0) for (const wake of this.idleWaiters.splice(0)) wake();
    }
  }

  // Resolves once no call waits for its answer.
  idle() {
    if (this.pending === 0) return Promise.resolve();
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  record(command, hasArgs, args) {
    const call = hasArgs ? { command, args } : { command };
    this.calls.push(call);
    for (const listener of [...this.listeners]) listener();
    return call;
  }

  callsOf(command) {
    return this.calls.filter((call) => call.command === command);
  }

  commands() {
    return this.calls.map((call) => call.command);
  }

  // Resolves once `command` has been called `count` times in all.
  waitForCall(command, count = 1, timeout = HANG_LIMIT) {
    return this.whenLogged(
      () => this.callsOf(command)[count - 1],
      () => `${command} was called ${this.callsOf(command).length} times, not ${count}`,
      timeout,
    );
  }

  // Resolves once `count` calls in all have arrived.
  waitForCallCount(count, timeout = HANG_LIMIT) {
    return this.whenLogged(
      () => (this.calls.length >= count ? this.calls.length : undefined),
      () => `${this.calls.length} calls arrived, not ${count}`,
      timeout,
    );
  }

  // Resolves with what `found()` answers once it answers something, looked
  // at on every call; fails with `failure()` at `timeout`.
  whenLogged(found, failure, timeout) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const value = found();
        if (value === undefined) return false;
        this.listeners = this.listeners.filter((listener) => listener !== check);
        clearTimeout(timer);
        resolve(value);
        return true;
      };
      const timer = setTimeout(() => {
        this.listeners = this.listeners.filter((listener) => listener !== check);
        reject(new Error(failure()));
      }, timeout);
      if (!check()) this.listeners.push(check);
    });
  }
}

export class FakeBackend extends CallLog {
  constructor(answers = {}) {
    super();
    this.answers = {
      app_version: '0.7.7',
      session_status: { signed_in: false, email: null },
      sync_jobs: [],
      sync_runtime_status: IDLE_RUNTIME,
      full_backup_status: IDLE_BACKUP,
      set_app_theme: null,
      ...answers,
    };
  }

  // Signed in as `email` with `jobs`.
  static signedIn(answers = {}, email = 'user@example.test') {
    return new FakeBackend({ session_status: { signed_in: true, email }, ...answers });
  }

  on(command, answer) {
    this.answers[command] = answer;
    return this;
  }

  async handle(command, hasArgs, args) {
    const call = this.record(command, hasArgs, args);
    if (!Object.hasOwn(this.answers, command)) throw `Command ${command} not found`;
    const answer = this.answers[command];
    return this.answering(async () => {
      const value = typeof answer === 'function' ? await answer(args, call) : answer;
      return value === undefined ? null : structuredClone(value);
    });
  }
}
