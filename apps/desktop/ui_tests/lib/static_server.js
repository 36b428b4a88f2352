// Serves the page files from a folder the way the desktop shell resolves
// them, with the content security policy the shell sends: the configured
// policy plus a script-src of 'self' and one hash per script file. Used while
// no packed resolver is given to the tests (TERVOX_PAGE_SERVER unset).

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const SCRIPTS = ['main.js', 'i18n.js', 'folder-tree.js', 'e2e-recovery.js', 'appearance-boot.js'];
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export function contentSecurityPolicy(uiDir) {
  const hashes = SCRIPTS.map((name) => {
    const source = fs.readFileSync(path.join(uiDir, name), 'utf8').replaceAll('\r\n', '\n');
    return `'sha256-${crypto.createHash('sha256').update(source).digest('base64')}'`;
  });
  return `default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' ${hashes.join(' ')}`;
}

function resolve(uiDir, requestPath) {
  let p = requestPath.endsWith('/') ? requestPath.slice(0, -1) : requestPath;
  try {
    p = decodeURIComponent(p);
  } catch {
    p = '';
  }
  if (p.startsWith('/')) p = p.slice(1);
  if (p === '') p = 'index.html';
  const files = new Set(fs.readdirSync(uiDir));
  for (const candidate of [p, `${p}.html`, `${p}/index.html`, 'index.html']) {
    if (files.has(candidate)) return candidate;
  }
  return null;
}

export async function startStaticServer(uiDir) {
  const policy = contentSecurityPolicy(uiDir);
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const key = resolve(uiDir, url.pathname);
    if (!key) {
      response.writeHead(404).end('not found');
      return;
    }
    const headers = { 'Content-Type': TYPES[path.extname(key)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (key.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    response.writeHead(200, headers).end(fs.readFileSync(path.join(uiDir, key)));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((done) => server.close(done)),
  };
}
