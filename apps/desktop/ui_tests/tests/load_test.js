// Loading the page: the document before any script, the policy it runs
// under, and a start-up without a console error.

import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';

import { FakeBackend } from '../lib/fake_backend.js';
import { HANG_LIMIT } from '../lib/hang.js';
import { openPage, pageSuite } from '../lib/harness.js';

const suite = pageSuite();

test('before any script runs the sign-in screen shows and the title is the built-in one', async () => {
  const s = await openPage(suite, { javaScript: false });
  assert.equal(await s.page.title(), 'Tervox Sync v0.7.7');
  assert.equal(await s.page.locator('#auth-screen').isVisible(), true);
  assert.equal(await s.page.locator('#dashboard').isVisible(), false);
  assert.equal(await s.page.locator('#app-title').textContent(), 'Tervox Sync v0.7.7');
  assert.equal(await s.page.getAttribute('html', 'lang'), 'ru');
  await s.done();
});

test('the page starts under its policy without a console error and shows the version it reads', async () => {
  const backend = new FakeBackend({ app_version: '0.7.9' });
  const s = await openPage(suite, { backend });
  await s.until(() => document.title === 'Tervox Sync v0.7.9');
  assert.equal(await s.page.locator('#app-version').textContent(), 'v0.7.9');
  assert.equal(await s.page.locator('#app-title').textContent(), 'Tervox Sync v0.7.9');
  assert.equal(await s.page.locator('#auth-screen').isVisible(), true);
  assert.deepEqual(backend.commands().slice(0, 1), ['app_version']);
  await backend.waitForCall('session_status');
  // The policy is in force: a script the page did not ship is refused.
  await s.page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.injected = true;';
    document.body.append(script);
  });
  await s.waitForError((line) => line.includes('script-src'), 'of the refused script');
  assert.equal(await s.page.evaluate(() => window.injected), undefined);
  assert.ok(s.errors.some((line) => line.includes('script-src')), s.errors.join('\n'));
  s.errors.length = 0;
  await s.done();
});

test('a failed version and session read leave the built-in title and the sign-in screen', async () => {
  const backend = new FakeBackend({
    app_version: () => {
      throw 'no version';
    },
    session_status: () => {
      throw 'no session';
    },
  });
  const s = await openPage(suite, { backend });
  await backend.waitForCall('session_status');
  await s.settle();
  assert.equal(await s.page.title(), 'Tervox Sync v0.7.7');
  assert.equal(await s.page.locator('#auth-screen').isVisible(), true);
  assert.equal(await s.page.locator('#dashboard').isVisible(), false);
  await s.done();
});

// Sends one request on a connection of its own and answers the whole
// exchange once the server has ended the connection.
function exchangeUntilServerCloses(url, path) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(port), hostname);
    let received = '';
    const hung = setTimeout(() => socket.destroy(new Error(`the server kept ${path} open`)), HANG_LIMIT);
    socket.setEncoding('latin1');
    socket.on('connect', () => socket.write(`GET ${path} HTTP/1.1\r\nHost: ${hostname}\r\n\r\n`));
    socket.on('data', (chunk) => {
      received += chunk;
    });
    socket.on('end', () => {
      clearTimeout(hung);
      socket.end();
      resolve(received);
    });
    socket.on('error', (error) => {
      clearTimeout(hung);
      reject(error);
    });
  });
}

// A server that drops an idle kept-alive connection races the browser's next
// request on it, which then fails to load; every answer says that its
// connection closes, and the server closes it.
test('every resource is served on a connection that its answer says is closed', async () => {
  for (const path of ['/', '/main.js', '/style.css', '/i18n.js']) {
    const answer = await exchangeUntilServerCloses(suite.url, path);
    const head = answer.slice(0, answer.indexOf('\r\n\r\n'));
    assert.match(head, /^HTTP\/1\.1 200 /, path);
    assert.match(head, /\r\nConnection: close\r\n/i, `${path}: ${head}`);
  }
});
