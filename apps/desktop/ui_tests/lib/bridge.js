// The bridge back end: the page's calls carried to the real dispatcher of a
// page_bridge_server, over a real store and the service double, plus the
// routes through which a test plays the other side (accounts, another
// computer's server folders, a previous version's profile, the dialogs).

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { CallLog } from './fake_backend.js';
import { REPO, startServerProgram } from './harness.js';

export const BRIDGE_SERVER =
  process.env.TERVOX_BRIDGE_SERVER ?? path.join(REPO, 'build/asan/apps/desktop/ui_tests/page_bridge_server');

export class BridgeBackend extends CallLog {
  constructor(url) {
    super();
    this.url = url;
  }

  async post(route, body) {
    const response = await fetch(`${this.url}${route}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`${route}: ${response.status} ${await response.text()}`);
    return response.json();
  }

  async get(route) {
    const response = await fetch(`${this.url}${route}`);
    if (!response.ok) throw new Error(`${route}: ${response.status} ${await response.text()}`);
    return response.json();
  }

  async handle(command, hasArgs, args) {
    this.record(command, hasArgs, args);
    return this.answering(async () => {
      const answer = await this.post('/__bridge/invoke', hasArgs ? { command, args } : { command });
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
}

// A bridge over a fresh folder; `close` stops it and removes the folder.
export async function startBridge() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tervox-page-bridge-'));
  const server = await startServerProgram(BRIDGE_SERVER, [dir]);
  const backend = new BridgeBackend(server.url);
  return {
    dir,
    url: server.url,
    backend,
    account: (fields) => backend.post('/__bridge/account', fields),
    otherComputersRoot: (fields) => backend.post('/__bridge/root', fields),
    previousProfile: (jobs) => backend.post('/__bridge/previous_profile', { jobs }),
    dialogs: (answers) => backend.post('/__bridge/dialogs', { folder: null, file: null, ...answers }),
    serviceFiles: (accountId) => backend.get(`/__bridge/service_files?account_id=${encodeURIComponent(accountId)}`),
    info: () => backend.get('/__bridge/info'),
    async close() {
      await server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
