// Test frame for the page: serves ui/ on 127.0.0.1, drives Debian's Chromium through playwright-core
// and puts a scripted host object in place of the shell.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../ui');
export const FIXTURES = path.join(here, 'fixtures');
const CHROMIUM = process.env.LUMIVOR_CHROMIUM || '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.jpg': 'image/jpeg', '.png': 'image/png', '.svg': 'image/svg+xml'
};

function serveFile(res, file) {
  fs.readFile(file, (err, data) => {
    if (err) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
    res.end(data);
  });
}

// ui/ at the root; local pictures the page asks for through convertFileSrc under /asset/, looked up by
// their base name in the fixtures folder.
function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const p = decodeURIComponent(url.pathname);
    if (p.startsWith('/asset/')) { serveFile(res, path.join(FIXTURES, path.basename(p))); return; }
    const file = path.normalize(path.join(UI_DIR, p === '/' ? 'index.html' : p));
    if (!file.startsWith(UI_DIR + path.sep)) { res.writeHead(403); res.end(); return; }
    serveFile(res, file);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs in the page before its own scripts. Answers by command name: {value}, {reject: text},
// {never: true}, {defer: true} (settled later by settle()), or {seq: [answers...]} taken in turn.
function installMockHost(spec) {
  const mock = { answers: spec.answers || {}, calls: [], listeners: {}, pending: [] };
  function answer(a, name, args) {
    if (a === undefined) return Promise.reject('mock: no answer for ' + name);
    if (a.seq) { const next = a.seq.length > 1 ? a.seq.shift() : a.seq[0]; return answer(next, name, args); }
    if (a.reject !== undefined) return Promise.reject(a.reject);
    if (a.never) return new Promise(() => {});
    if (a.defer) return new Promise((resolve, reject) => mock.pending.push({ name, resolve, reject }));
    return Promise.resolve(JSON.parse(JSON.stringify(a.value === undefined ? null : a.value)));
  }
  mock.settle = (name, a) => {
    const i = mock.pending.findIndex((p) => p.name === name);
    if (i < 0) throw new Error('mock: nothing pending for ' + name);
    const p = mock.pending.splice(i, 1)[0];
    if (a && a.reject !== undefined) p.reject(a.reject); else p.resolve(a ? a.value : null);
  };
  mock.emit = (event, payload) => { (mock.listeners[event] || []).forEach((h) => h({ payload })); };
  mock.called = (name) => mock.calls.filter((c) => c.name === name);
  window.__MOCK__ = mock;
  if (spec.noHost) return;
  window.__LUMIVOR__ = {
    core: {
      // As the window's bridge: each(key, element) takes the place of every element of a top-level array.
      invoke(name, args, each) {
        mock.calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        return answer(mock.answers[name], name, args).then((v) => {
          if (typeof each !== 'function' || !v || typeof v !== 'object' || Array.isArray(v)) return v;
          for (const k of Object.keys(v)) if (Array.isArray(v[k])) v[k] = v[k].map((e) => each(k, e));
          return v;
        });
      },
      convertFileSrc(p) { return '/asset/' + encodeURIComponent(p); }
    },
    event: {
      listen(event, handler) {
        (mock.listeners[event] = mock.listeners[event] || []).push(handler);
        mock.calls.push({ name: 'listen', args: event });
        return Promise.resolve(() => {});
      }
    }
  };
}

export const BOOT = {
  elevated: true, agreement_accepted: true, agreement_version: 4, version: '0.8.7',
  app: { name: 'Lumivor·恢复', company: '卢米沃软件工作室', site: 'https://lumivor.example', copyright: '© 2026 卢米沃软件工作室',
    support_phone: '400-800-1234', copyright_no: '2026SR0123456', icp_no: '京ICP备00000000号', support_qr: '' },
  core_exe: '/usr/lib/lumivor/salvor', core_ok: true, photorec: '/usr/bin/photorec', photorec_ok: true,
  config_source: '', dev_build: false, desktop: '/home/u/Desktop', install_dir: '/usr/lib/lumivor',
  default_dest: '/home/u/Desktop/找回的文件', demo: false, demo_empty: false, demo_uac: false,
  dev_session: null, dev_screen: null, dev_stage: null, dev_dest: null
};

// Answers every page needs; a test overrides what it is about.
export function baseAnswers(over = {}) {
  return {
    bootstrap: { value: BOOT },
    check_version: { value: { checked: true, latest: '0.8.7', has_new: false } },
    report_event: { value: { ok: true } },
    list_export_records: { value: { path: '/home/u/.local/share/Lumivor恢复/records/export-records.jsonl', dir: '/home/u/.local/share/Lumivor恢复/records', exists: false, total: 0, items: [] } },
    list_devices: { value: { tool: 'salvor', kind: 'device-list', generated_at: '', elevated: true, disks: [], volumes: [] } },
    watch_card: { value: { present: true } },
    ...over
  };
}

let browser = null;
let server = null;
let base = '';

// One browser and one server per test file; every test gets a fresh context.
export function useBrowser() {
  before(async () => {
    server = await startServer();
    base = 'http://127.0.0.1:' + server.address().port + '/';
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run']
    });
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await new Promise((r) => server.close(r));
  });
}

// Opens the page with a mock host. opts: answers, noHost, clock (default true: timers on the fake
// clock), time (the fake clock's start), viewport, ready (wait for this selector).
export async function openPage(t, opts = {}) {
  const context = await browser.newContext({ viewport: opts.viewport || { width: 960, height: 640 }, deviceScaleFactor: 1 });
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.errors = errors;
  if (opts.clock !== false) {
    // The page's time stands still unless a test moves it, so a slow machine cannot change what it sees.
    const start = opts.time || new Date('2026-11-12T10:00:00');
    await page.clock.install({ time: start });
    // Far enough ahead that a slow machine's real seconds between the two calls never pass it.
    await page.clock.pauseAt(new Date(start.getTime() + 10 * 60 * 1000));
  }
  await page.addInitScript(installMockHost, { answers: opts.answers || baseAnswers(), noHost: !!opts.noHost });
  await page.goto(base + 'index.html');
  if (opts.ready !== false) await page.waitForFunction(() => document.readyState === 'complete');
  return wrap(page, opts.clock !== false);
}

function wrap(page, clock) {
  page.calls = (name) => page.evaluate((n) => (n ? window.__MOCK__.called(n) : window.__MOCK__.calls), name || null);
  page.fire = (event, payload) => page.evaluate(([e, p]) => window.__MOCK__.emit(e, p), [event, payload]);
  page.answer = (name, a) => page.evaluate(([n, v]) => { window.__MOCK__.answers[n] = v; }, [name, a]);
  page.settle = (name, a) => page.evaluate(([n, v]) => window.__MOCK__.settle(n, v), [name, a || { value: null }]);
  page.activeScreen = () => page.evaluate(() => { const s = document.querySelector('.screen.active'); return s ? s.dataset.screen : null; });
  page.activeOverlay = () => page.evaluate(() => { const o = document.querySelector('.overlay.active'); return o ? o.dataset.overlay : null; });
  page.toastText = () => page.evaluate(() => { const t = document.getElementById('toast'); return t.classList.contains('show') ? t.textContent : null; });
  // Lets pending promise chains run without moving the fake clock.
  page.settleTasks = async () => { for (let i = 0; i < 5; i++) await page.evaluate(() => new Promise((r) => queueMicrotask(r))); };
  // Each cell's picture is drawn in a frame, a few a frame, and on the fake clock frames come as it moves:
  // moves it a frame at a time until no picture under root is still waiting or coming.
  page.pictures = async (root) => {
    const drawn = () => page.evaluate((r) => ![...document.querySelectorAll(r + ' canvas.pic')].some((c) => c.__picture === 'waiting' || c.__picture instanceof Image), root);
    for (let i = 0; !(await drawn()); i++) {
      if (i === 2000) throw new Error('the pictures under ' + root + ' were never drawn');
      if (clock) await page.clock.runFor(17); else await page.waitForTimeout(17);
    }
  };
  return page;
}

// The page with `answers`, a scan started from the card screen and followed.
export async function scanStarted(t, answers) {
  const page = await openPage(t, { answers });
  await page.waitForFunction(() => !document.getElementById('p1Scan').disabled);
  await page.click('#p1Scan');
  await page.waitForFunction(() => S.scanning && !!S.watchdog);
  return page;
}

export function screenshotDir() {
  const dir = process.env.LUMIVOR_UI_SHOTS;
  if (dir) fs.mkdirSync(dir, { recursive: true });
  return dir || null;
}
