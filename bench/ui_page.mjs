// The page's two heavy paints, measured in Debian's Chromium (playwright-core from tests/ui):
//   live wall: EVENTS "scan-live" events (default 20,000) at RATE a second (default 200) during a scan;
//     the 95th percentile of the wall's repaints against one frame (16.7 ms), and the page's JS heap
//     growth (after garbage collection) against 20 MB;
//   preview grid: renderGrid with 2,000 cells shown (a full build, the next page, pick all), medians of 5
//     runs against 100 ms, with the renderer main thread's CPU time beside them; then the builds of the
//     blocks that scrolling brings near, against one frame. EVENTS=0 measures only the grid.
//
//   node bench/ui_page.mjs        (after tools/setup.sh; EVENTS and RATE in the environment)
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(path.join(root, 'tests/ui/package.json'))('playwright-core');
const { BOOT, baseAnswers } = await import(path.join(root, 'tests/ui/harness.mjs')).catch(() => ({}));
const data = await import(path.join(root, 'tests/ui/data.mjs'));
const EVENTS = Number(process.env.EVENTS || 20000);
const RATE = Number(process.env.RATE || 200);

const server = http.createServer((req, res) => {
  const p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  const file = p.startsWith('/asset/') ? path.join(root, 'tests/ui/fixtures', path.basename(p)) : path.join(root, 'ui', p === '/' ? 'index.html' : p);
  fs.readFile(file, (err, body) => { res.writeHead(err ? 404 : 200); res.end(body); });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}/`;
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--enable-precise-memory-info'] });

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 960, height: 640 } });
  const answers = { bootstrap: { value: { ...BOOT, elevated: false } }, ...baseAnswers() };
  answers.bootstrap = { value: { ...BOOT, elevated: false } };
  await page.addInitScript((ans) => {
    window.__LUMIVOR__ = { core: { invoke: (n) => (ans[n] ? Promise.resolve(ans[n].value) : Promise.reject('no answer')), convertFileSrc: (p) => '/asset/' + encodeURIComponent(p) },
      event: { listen: (e, h) => { (window.__L = window.__L || {})[e] = h; return Promise.resolve(() => {}); } } };
  }, answers);
  await page.goto(base + 'index.html');
  await page.waitForFunction(() => S.screenName === 'p0');
  return page;
}

function pct(xs, p) { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p / 100 * s.length))]; }

// Live wall.
if (EVENTS > 0) {
  const page = await openPage();
  const cdp = await page.context().newCDPSession(page);
  const heap = async () => { await cdp.send('HeapProfiler.collectGarbage'); return page.evaluate(() => performance.memory.usedJSHeapSize); };
  await page.evaluate(() => {
    S.selected = { number: 1, size: 32 * 1024 ** 3, vendor: 'SanDisk', model: 'SD', is_removable: true, partitions: [] };
    resetScanState(); resetScanUi(); showScreen('p2live', 2);
    window.__paints = [];
    const orig = paintWall;
    paintWall = function () { const t = performance.now(); orig(); window.__paints.push(performance.now() - t); };
  });
  const before = await heap();
  const records = Array.from({ length: 8 }, (_, i) => data.liveRecord(i));
  await page.evaluate(([n, rate, recs]) => new Promise((done) => {
    let sent = 0;
    const perTick = rate / 20;
    const timer = setInterval(() => {
      for (let i = 0; i < perTick && sent < n; i++, sent++) {
        const r = Object.assign({}, recs[sent % recs.length], { seq: sent, total: sent + 1, name: 'f' + sent });
        window.__L['scan-live']({ payload: r });
      }
      if (sent >= n) { clearInterval(timer); setTimeout(done, 400); }
    }, 50);
  }), [EVENTS, RATE, records]);
  const paints = await page.evaluate(() => window.__paints);
  const after = await heap();
  const p95 = pct(paints, 95);
  const grow = (after - before) / 1024 / 1024;
  console.log(`live wall: ${EVENTS} events at ${RATE}/s, ${paints.length} repaints`);
  console.log(`  repaint p95 ${p95.toFixed(2)} ms   frame budget 16.70 ms   ${p95 <= 16.7 ? 'ok' : 'OVER'}`);
  console.log(`  repaint max ${Math.max(...paints).toFixed(2)} ms, median ${pct(paints, 50).toFixed(2)} ms`);
  console.log(`  heap growth ${grow.toFixed(2)} MB   budget 20.00 MB   ${grow <= 20 ? 'ok' : 'OVER'}`);
  await page.close();
}

// Preview grid: 2,000 cells shown. A full build happens when a new list is shown: it builds the cells of
// the blocks near the view, and the others as scrolling brings them near; scrolling to the end adds a page
// of 60 cells to a grid that already holds the rest; picking all restyles every cell built (here all
// 2,000). Besides the time each takes, the renderer's main-thread CPU time, which a busy machine inflates
// far less. Then the grid is scrolled through one view height a frame, and each build of the blocks that
// came near is timed against the frame budget.
{
  const page = await openPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const threadMs = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime').value * 1000;
  const rep = data.previewReport(2000);
  rep.files.forEach((f) => { f.type = 'image'; f.junk = false; f.duplicate_of = null; f.tier = f.tier || 'possible'; });
  await page.evaluate((r) => {
    S.session = r.session; S.preview = r; S.tab = 'image'; S.unpicked = new Set(); showScreen('p3', 3);
    window.__grid = document.getElementById('p3Grid');
    window.__fresh = (shown) => { previewScreen.gridDrawn = { list: null, tiered: false, count: 0, nConf: 0 }; __grid.innerHTML = ''; S.shown = shown; renderGrid(); };
    window.__buildAll = () => buildBlocks([...previewScreen.gridBlocks.keys()]);
  }, rep);
  const cases = [
    ['full build of 2,000 cells', () => { __fresh(0); previewScreen.gridDrawn = { list: null, tiered: false, count: 0, nConf: 0 }; S.shown = 2000; }, () => renderGrid()],
    ['next page (1,940 -> 2,000)', () => { __fresh(1940); __buildAll(); __grid.scrollTop = __grid.scrollHeight; }, () => { S.shown = 2000; renderGrid(); }],
    ['pick all off, 2,000 built', () => { __fresh(2000); __buildAll(); pickAll(true); }, () => pickAll(false)]
  ];
  const rows = [];
  let built = 0;
  for (const [label, prepare, act] of cases) {
    const wall = [], cpu = [];
    for (let i = 0; i < 5; i++) {
      await page.evaluate(`(${prepare})(); __grid.offsetHeight;`);
      const before = await threadMs();
      wall.push(await page.evaluate(`(() => { const t = performance.now(); (${act})(); __grid.offsetHeight; return performance.now() - t; })()`));
      cpu.push(await threadMs() - before);
    }
    if (!built) built = await page.locator('#p3Grid .photo-cell').count();
    rows.push([label, wall, cpu]);
  }
  console.log(`preview grid: 2000 cells shown, ${built} of them built near the view by a full build; medians of 5 (layout included)`);
  for (const [label, wall, cpu] of rows) {
    const med = pct(wall, 50), medCpu = pct(cpu, 50);
    console.log(`  ${label.padEnd(27)} ${med.toFixed(2).padStart(8)} ms, main-thread CPU ${medCpu.toFixed(2).padStart(7)} ms   budget 100.00 ms   ` +
      `${med <= 100 ? 'ok' : 'OVER'} (runs ${wall.map((x) => x.toFixed(1)).join(', ')})`);
  }
  const builds = await page.evaluate(() => new Promise((done) => {
    __fresh(2000);
    __grid.scrollTop = 0;
    const times = [];
    let steps = 0;
    const orig = buildBlocks;
    buildBlocks = function () { const t = performance.now(); orig.apply(this, arguments); __grid.offsetHeight; times.push(performance.now() - t); };
    const step = () => {
      if (__grid.scrollTop + __grid.clientHeight >= __grid.scrollHeight) {
        setTimeout(() => { buildBlocks = orig; done({ times, steps, cells: document.querySelectorAll('#p3Grid .photo-cell').length }); }, 200);
        return;
      }
      __grid.scrollTop += __grid.clientHeight;
      steps++;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));
  const p95 = pct(builds.times, 95);
  console.log(`  scrolled through: ${builds.cells} cells built in ${builds.times.length} of ${builds.steps} steps, median ${pct(builds.times, 50).toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, max ` +
    `${Math.max(...builds.times).toFixed(2)} ms   frame budget 16.70 ms   ${p95 <= 16.7 ? 'ok' : 'OVER'}`);
  await page.close();
}

await browser.close();
server.close();
