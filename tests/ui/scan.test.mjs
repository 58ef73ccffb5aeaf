import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, baseAnswers } from './harness.mjs';
import { disk, devices, plan, liveRecord, SESSION, previewReport } from './data.mjs';

useBrowser();

const GiB = 1024 ** 3;
function answers(over = {}) {
  return baseAnswers({ list_devices: { value: devices(disk(1, { size: 100 * GiB })) }, plan_target: { value: plan() },
    start_scan: { value: { target: '/home/u/Lumivor恢复/本次恢复 (2)' } }, cancel_scan: { value: null }, ...over });
}
async function scanning(t, over) {
  const page = await openPage(t, { answers: answers(over) });
  await page.waitForFunction(() => !document.getElementById('p1Scan').disabled);
  await page.click('#p1Scan');
  await page.waitForFunction(() => S.screenName === 'p2live');
  return page;
}
const meta = (page) => page.textContent('#p2lMeta');
// The scan screen draws its events at most once a second; a test looks at what the next drawing shows.
const drawn = (page) => page.evaluate(() => scanPainter.flush());

describe('progress', () => {
  const rows = [
    { name: '0.4 %', at: 10000, p: 0.4, eta: '正在估算剩余时间' },
    { name: '10 % at 5 min', at: 300000, p: 10, eta: '预计剩余 45 分钟' },
    { name: '66.7 % at 60 s', at: 60000, p: 66.7, eta: '预计剩余不到 1 分钟' },
    { name: 'exactly 30 s left', at: 30000, p: 50, eta: '预计剩余 1 分钟' },
    { name: '3 s left', at: 3000, p: 50, eta: '正在估算剩余时间' },
    { name: '100 %', at: 90000, p: 100, eta: '正在估算剩余时间' }
  ];
  for (const r of rows) {
    test(r.name, async (t) => {
      const page = await scanning(t);
      await page.clock.runFor(r.at);
      await page.fire('scan-progress', { mode: 'screen', percent: r.p, files_found: 7, phase: null });
      await drawn(page);
      assert.equal(await page.evaluate(() => S.etaText), r.eta);
      assert.equal(await page.textContent('#p2lPct'), Math.round(r.p) + '%');
    });
  }

  test('99.5 % ends the button for good; 99.4 % afterwards changes nothing', async (t) => {
    const page = await scanning(t);
    await page.fire('scan-progress', { mode: 'screen', percent: 99.5, files_found: 3, phase: null });
    await page.fire('scan-progress', { mode: 'screen', percent: 99.4, files_found: 3, phase: null });
    assert.equal(await page.textContent('#p2lAction'), '扫描结束');
    assert.equal(await page.isDisabled('#p2lAction'), true);
    assert.equal(await page.textContent('#p2lSub'), '扫描已完成');
  });

  test('estimate mode: turning ring, no number, phase in the meta line', async (t) => {
    const page = await scanning(t);
    await page.clock.runFor(7000);
    await page.fire('scan-progress', { mode: 'estimate', percent: null, files_found: 2, phase: '启动中' });
    await drawn(page);
    assert.equal(await meta(page), '已用 00:07 · 进度以已找到的数量为准（启动中）');
    assert.equal(await page.isVisible('#p2lPct'), false);
    assert.equal(await page.evaluate(() => document.getElementById('p2lRing').classList.contains('est')), true);
    assert.equal(await page.textContent('#p2lScanned'), '—');
  });

  // Speeds come from the engine's figures on its own clock (t_ms), whenever the records reach the page.
  const MiB = 1024 * 1024, total = 100 * GiB;
  const exact = (mib, t_ms) => ({ mode: 'screen', percent: mib * MiB / total * 100, files_found: 0, t_ms });

  test('speed: sample, then 100 MB/s, then smoothed 80 MB/s; records under 1 s apart leave it', async (t) => {
    const page = await scanning(t);
    await page.fire('scan-progress', exact(1024, 4000));
    await drawn(page);
    assert.equal(await page.textContent('#p2lSpeed'), '—');
    await page.clock.runFor(1500);
    await page.fire('scan-progress', exact(1174, 5500));
    await drawn(page);
    assert.equal(await page.textContent('#p2lSpeed'), '100.0 MB/s');
    await page.clock.runFor(500);
    await page.fire('scan-progress', exact(1190, 6000));
    await drawn(page);
    assert.equal(await page.textContent('#p2lSpeed'), '100.0 MB/s');
    await page.clock.runFor(500);
    await page.fire('scan-progress', exact(1224, 6500));
    await drawn(page);
    assert.equal(await page.textContent('#p2lSpeed'), '80.0 MB/s');
  });

  test('speed shows only while figures come: records late in a burst, a pause, estimate mode', async (t) => {
    const page = await scanning(t);
    await page.fire('scan-progress', exact(100, 1000));
    await page.clock.runFor(1000);
    await page.fire('scan-progress', exact(130, 2000));
    await drawn(page);
    assert.equal(await page.textContent('#p2lSpeed'), '30.0 MB/s');
    // Nothing for 20 s: the last speed is not shown as if reading went on at it.
    await page.clock.runFor(20000);
    assert.equal(await page.textContent('#p2lSpeed'), '—');
    assert.equal(await page.textContent('#p2lScanned'), '130.0 MB');
    // Then the records of those 20 s arrive at once: 600 MiB over 20 s of the engine's clock is 30 MB/s,
    // not 600 MB in the few milliseconds of the burst.
    for (const [mib, t_ms] of [[130, 2000], [430, 12000], [730, 22000]]) await page.fire('scan-progress', exact(mib, t_ms));
    await drawn(page);
    assert.equal(await page.textContent('#p2lSpeed'), '30.0 MB/s');
    assert.equal(await page.textContent('#p2lScanned'), '730.0 MB');
    await page.fire('scan-progress', { mode: 'estimate', percent: null, files_found: 2, phase: '第 1 轮扫描中', t_ms: 23000 });
    await drawn(page);
    assert.equal(await page.textContent('#p2lSpeed'), '—');
  });
});

// A 16 GB card pulled at 25 %: PhotoRec's reads then fail at once and its position ran on to 44 % within
// the second before the card watchdog saw the card gone. A position further on than the card can have been
// read waits for a look at the card: gone, the screen keeps what was read; in, the position is shown.
describe('a position that runs ahead of the card', () => {
  const MiB = 1024 * 1024, total = 16 * GiB;
  const at = (mib, t_ms) => ({ mode: 'screen', percent: mib * MiB / total * 100, files_found: 9, phase: null, t_ms });
  const rows = [
    { name: 'the card is gone', present: false, ring: '25%', scanned: '4.0 GB', speed: '—', screen: 'p2pulled' },
    { name: 'the card is in', present: true, ring: '44%', scanned: '7.0 GB', speed: null, screen: 'p2live' }
  ];
  for (const r of rows) {
    test(r.name, async (t) => {
      const page = await scanning(t, { list_devices: { value: devices(disk(1, { size: total })) }, resume_info: { value: { can_resume: true } } });
      for (const [mib, t_ms] of [[4000, 80000], [4050, 81000], [4100, 82000]]) {
        await page.clock.runFor(1000);
        await page.fire('scan-progress', at(mib, t_ms));
      }
      await drawn(page);
      assert.deepEqual([await page.textContent('#p2lPct'), await page.textContent('#p2lSpeed')], ['25%', '50.0 MB/s']);
      await page.answer('watch_card', { value: { present: r.present } });
      await page.fire('scan-progress', at(7210, 83000));
      await page.settleTasks();
      await drawn(page);
      if (r.present) assert.equal(await page.textContent('#p2lPct'), r.ring);
      await page.clock.runFor(3100);
      await page.waitForFunction((s) => S.screenName === s, r.screen);
      await drawn(page);
      assert.deepEqual([await page.textContent('#p2lPct'), await page.textContent('#p2lScanned')], [r.ring, r.scanned]);
      if (r.speed) assert.equal(await page.textContent('#p2lSpeed'), r.speed);
    });
  }
});

// An 8 GB card, as users met it: PhotoRec's position dropped back to 1 % after files found near the end,
// and the ring, the time left and the bytes scanned went with it.
describe('a position that runs back', () => {
  test('the ring keeps the furthest position of the scan; the time left and the bytes are reckoned from it', async (t) => {
    const page = await scanning(t, { list_devices: { value: devices(disk(1, { size: 8 * GiB })) } });
    const rows = [
      // seconds since the start, PhotoRec's percent, then the ring, the time left and the bytes shown
      [60, 10, '10%', '预计剩余 9 分钟', '819.2 MB'],
      [300, 84, '84%', '预计剩余 1 分钟', '6.7 GB'],
      [310, 1, '84%', '预计剩余 1 分钟', '6.7 GB'],
      [600, 86, '86%', '预计剩余 2 分钟', '6.9 GB'],
      [610, 1, '86%', '预计剩余 2 分钟', '6.9 GB'],
      [700, 85, '86%', '预计剩余 2 分钟', '6.9 GB'],
      [720, 98, '98%', '预计剩余不到 1 分钟', '7.8 GB']
    ];
    let at = 0;
    for (const [sec, percent, ring, eta, scanned] of rows) {
      await page.clock.runFor(sec * 1000 - at);
      at = sec * 1000;
      await page.fire('scan-progress', { mode: 'screen', percent, files_found: 11, phase: null, t_ms: at });
      await drawn(page);
      assert.deepEqual([await page.textContent('#p2lPct'), await page.evaluate(() => S.etaText), await page.textContent('#p2lScanned')],
        [ring, eta, scanned], `${percent} % at ${sec} s`);
    }
    // An estimate record between them turns the ring; the next exact one still starts from the furthest.
    await page.fire('scan-progress', { mode: 'estimate', percent: null, files_found: 11, phase: '第 1 轮扫描中' });
    await page.fire('scan-progress', { mode: 'screen', percent: 2, files_found: 11, phase: null });
    await drawn(page);
    assert.equal(await page.textContent('#p2lPct'), '98%');
  });
});

// A scan that is over says nothing that sounds as if it went on; one that ended by itself read the whole
// card, whatever PhotoRec's last repaint said.
describe('a scan that is over', () => {
  const rows = [
    { name: 'ended by itself', d: {}, ring: '100%', scanned: '8.0 GB', mark: '扫描已完成', target: '已扫描' },
    { name: 'stopped by the user', stop: true, d: { canceled: true }, ring: '42%', scanned: '3.4 GB', mark: '扫描已停止', target: '已停止扫描' },
    { name: 'stopped for lack of space', d: { canceled: true, low_space: true }, ring: '42%', scanned: '3.4 GB', mark: '扫描已停止', target: '已停止扫描' },
    { name: 'cut short', d: { exit_code: 1 }, ring: '42%', scanned: '3.4 GB', mark: '扫描已停止', target: '已停止扫描' }
  ];
  for (const r of rows) {
    test(r.name, async (t) => {
      const page = await scanning(t, { list_devices: { value: devices(disk(1, { size: 8 * GiB })) }, run_preview: { never: true } });
      await page.clock.runFor(65000);
      for (let i = 0; i < 5; i++) await page.fire('scan-live', liveRecord(i));
      await page.fire('scan-progress', { mode: 'screen', percent: 42, files_found: 30, phase: null, t_ms: 1 });
      await page.clock.runFor(1500);
      await page.fire('scan-progress', { mode: 'screen', percent: 42.2, files_found: 30, phase: null, t_ms: 1500 });
      await drawn(page);
      assert.equal(await page.textContent('#p2lLive'), '实时更新中');
      assert.equal(await page.textContent('#p2lTarget'), '正在扫描：SanDisk SD 卡（8.0 GB，/dev/sdb）');
      assert.equal(await page.textContent('#p2lPlus span'), '持续增加中…');
      if (r.stop) await page.click('#p2lAction');
      await page.clock.runFor(2000);
      await page.fire('scan-done', { session: SESSION, exit_code: 0, canceled: false, low_space: false, stage: '', tail: '', ...r.d });
      await page.waitForFunction(() => S.screenName === 'p3loading');
      const shown = () => page.evaluate(() => ({
        target: $('#p2lTarget').textContent, ring: $('#p2lPct').textContent, scanned: $('#p2lScanned').textContent, speed: $('#p2lSpeed').textContent,
        mark: $('#p2lLive').textContent, markEnded: $('#p2lLive').classList.contains('ended'), meta: $('#p2lMeta').textContent,
        plus: $('#p2lPlus') && $('#p2lPlus span').textContent, note: $('#p2lWallNote').textContent, tip: !$('#p2lRotator').hidden
      }));
      const want = { target: r.target + '：SanDisk SD 卡（8.0 GB，/dev/sdb）', ring: r.ring, scanned: r.scanned, speed: '—', mark: r.mark, markEnded: true, meta: '用时 01:08', plus: '其余的在预览里',
        note: '预览里会去掉重复和碎片', tip: false };
      // The wall's cells are let go while the results are up.
      assert.deepEqual(await shown(), { ...want, plus: null });
      assert.equal(await page.textContent('#p2lSub'), r.mark);
      // Back on the scan screen from the step bar: the same, and nothing moves on.
      await page.click('#steps [data-step="2"]');
      await page.waitForFunction(() => S.screenName === 'p2live');
      await page.clock.runFor(5000);
      assert.deepEqual(await shown(), want);
    });
  }
});

describe('live wall', () => {
  test('261 records leave 260 cells and a +1 cell; scrolling up stops following', async (t) => {
    const page = await scanning(t);
    await page.evaluate((recs) => recs.forEach((r) => window.__MOCK__.emit('scan-live', r)),
      Array.from({ length: 261 }, (_, i) => liveRecord(i)));
    await drawn(page);
    assert.equal(await page.locator('#p2lGrid .wall-cell:not(.plus)').count(), 260);
    assert.equal(await page.textContent('#p2lPlus b'), '+1');
    assert.equal(await page.textContent('#p2lPlus span'), '持续增加中…');
    assert.equal(await page.textContent('#p2lCount'), '261', 'records before any progress line are counted');
    assert.equal(await page.locator('#p2lGrid .wall-cell.new').count(), 1);
    assert.equal(await page.evaluate(() => S.typeCounts.image), 105);
    await page.evaluate(() => { const s = document.getElementById('p2lScroll'); s.scrollTop = 0; s.dispatchEvent(new Event('scroll')); });
    assert.equal(await page.isVisible('#p2lBack'), true);
    await page.fire('scan-live', liveRecord(261));
    await drawn(page);
    assert.equal(await page.evaluate(() => document.getElementById('p2lScroll').scrollTop), 0, 'the view stays where the user put it');
    await page.click('#p2lBack');
    assert.equal(await page.evaluate(() => S.liveFollow), true);
    assert.equal(await page.isVisible('#p2lBack'), false);
  });

  test('pictures passed over by a wall that fell behind count by type but stay off the wall; the newest are shown', async (t) => {
    const page = await scanning(t);
    const recs = Array.from({ length: 600 }, (_, i) => liveRecord(i, { type: 'image', ext: 'jpg', total: 600 }));
    recs.forEach((r, i) => { if (i < 590 && i % 50 !== 0) { r.thumb = null; r.source = null; r.passed_over = true; } });
    recs.push(liveRecord(600, { type: 'video', ext: 'mov', thumb: null, total: 601 }));
    await page.evaluate((all) => all.forEach((r) => window.__MOCK__.emit('scan-live', r)), recs);
    await page.fire('scan-progress', { mode: 'screen', percent: 50, files_found: 601, phase: '' });
    await drawn(page);
    assert.equal(await page.textContent('#p2lTypes'), '照片 600 · 视频 1');
    assert.equal(await page.textContent('#p2lCount'), '601');
    const shown = await page.evaluate(() => S.live.map((r) => r.seq));
    assert.deepEqual(shown.slice(-11), [590, 591, 592, 593, 594, 595, 596, 597, 598, 599, 600]);
    assert.equal(shown.length, 12 + 11);
    assert.equal(await page.locator('#p2lGrid .wall-cell:not(.plus)').count(), 23);
    assert.equal(await page.textContent('#p2lPlus b'), '+578');
    // Records after the last progress event still reach the types line.
    await page.fire('scan-live', liveRecord(601, { type: 'doc', ext: 'pdf', thumb: null, total: 602 }));
    await drawn(page);
    assert.equal(await page.textContent('#p2lTypes'), '照片 600 · 视频 1 · 文档 1');
  });

  // 已找到 counts what the scan found; the tally counts each file by its record's type, a type the page has
  // no tab for as 其他, as its cell is tagged. A file found whose record is still on its way (the engine
  // records it once it is whole, or its thumbnail made) is not the rest: its type comes with its record.
  test('the tally counts the records by type; files whose records are on the way are no rest', async (t) => {
    const page = await scanning(t);
    const recs = Array.from({ length: 18 }, (_, i) => liveRecord(i, { type: 'image', ext: 'jpg', total: 23 }));
    recs.push(liveRecord(18, { type: 'archive', ext: 'xyz', thumb: null, total: 23 }));
    await page.evaluate((all) => all.forEach((r) => window.__MOCK__.emit('scan-live', r)), recs);
    await page.fire('scan-progress', { mode: 'screen', percent: 50, files_found: 23, phase: '' });
    await drawn(page);
    assert.equal(await page.textContent('#p2lCount'), '23');
    assert.equal(await page.textContent('#p2lTypes'), '照片 18 · 其他 1');
    assert.equal(await page.$$eval('#p2lGrid .wall-cell:not(.plus) .wall-tag', (tags) => tags[tags.length - 1].textContent), '其他');
    await page.evaluate((all) => all.forEach((r) => window.__MOCK__.emit('scan-live', r)),
      Array.from({ length: 4 }, (_, i) => liveRecord(19 + i, { type: 'image', ext: 'jpg', total: 23 })));
    await drawn(page);
    assert.equal(await page.textContent('#p2lTypes'), '照片 22 · 其他 1');
  });

  test('the wall lets go of its pictures while the results are up and shows them again on the way back', async (t) => {
    const page = await scanning(t, { run_preview: { value: previewReport(20) } });
    await page.evaluate((recs) => recs.forEach((r) => window.__MOCK__.emit('scan-live', r)),
      Array.from({ length: 270 }, (_, i) => liveRecord(i)));
    await drawn(page);
    const wall = () => page.evaluate(() => [$$('#p2lGrid .wall-cell:not(.plus)').length, $$('#p2lGrid canvas.pic').length,
      $('#p2lPlus') ? $('#p2lPlus b').textContent : null]);
    assert.deepEqual(await wall(), [260, 104, '+10']);
    await page.pictures('#p2lGrid');
    await page.evaluate(() => { window.__wallPictures = $$('#p2lGrid canvas.pic'); });
    await page.fire('scan-done', { session: SESSION, exit_code: 0, canceled: false, low_space: false, stage: '', tail: '' });
    await page.waitForFunction(() => S.screenName === 'p3');
    assert.deepEqual(await wall(), [0, 0, null]);
    assert.equal(await page.evaluate(() => [...window.__wallPictures].filter((c) => c.width > 0).length), 0,
      'a picture taken off the wall holds nothing');
    await page.click('#steps [data-step="2"]');
    await page.waitForFunction(() => S.screenName === 'p2live');
    assert.deepEqual(await wall(), [260, 104, '+10']);
  });

  test('a wall that follows the newest draws the pictures of the cells in view; those scrolled past come when scrolled to', async (t) => {
    const page = await scanning(t);
    await page.evaluate((recs) => recs.forEach((r) => window.__MOCK__.emit('scan-live', r)),
      Array.from({ length: 120 }, (_, i) => liveRecord(i, { type: 'image', ext: 'jpg', thumb: `${SESSION}/thumbs-live/thumb${i % 8}.jpg` })));
    await drawn(page);
    await page.pictures('#p2lGrid');
    // Cells wholly in the wall's view (or within a row of it) have their pictures, the others none yet.
    const split = () => page.evaluate(() => {
      const view = $('#p2lScroll').getBoundingClientRect();
      const out = { inView: 0, inViewDrawn: 0, farDrawn: 0, far: 0 };
      $$('#p2lGrid canvas.pic').forEach((c) => {
        const r = c.getBoundingClientRect();
        const seen = r.bottom > view.top && r.top < view.bottom;
        const d = r.bottom < view.top ? view.top - r.bottom : r.top > view.bottom ? r.top - view.bottom : 0;
        if (seen) { out.inView++; if (c.hasAttribute('width')) out.inViewDrawn++; }
        if (d > 240) { out.far++; if (c.hasAttribute('width')) out.farDrawn++; }
      });
      return out;
    });
    let s = await split();
    assert.ok(s.inView > 0 && s.far > 40, JSON.stringify(s));
    assert.equal(s.inViewDrawn, s.inView, 'every cell in view has its picture: ' + JSON.stringify(s));
    assert.equal(s.farDrawn, 0, 'pictures of cells scrolled past were drawn: ' + JSON.stringify(s));
    await page.evaluate(() => { $('#p2lScroll').scrollTop = 0; });
    await page.waitForFunction(() => !S.liveFollow);
    await page.pictures('#p2lGrid');
    s = await split();
    assert.equal(s.inViewDrawn, s.inView, 'the cells scrolled to have their pictures: ' + JSON.stringify(s));
    assert.equal(await page.evaluate(() => $$('#p2lGrid canvas.pic')[0].hasAttribute('width')), true);
  });

  test('cells pushed off the top let their pictures go; a picture that cannot be read is asked for once', async (t) => {
    const page = await scanning(t);
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('missing.jpg')) asked.push(r.url()); });
    const recs = Array.from({ length: 12 }, (_, i) => liveRecord(i * 5, { type: 'image', ext: 'jpg' }));
    recs[3].thumb = `${SESSION}/thumbs-live/missing.jpg`;
    await page.evaluate((all) => all.forEach((r) => window.__MOCK__.emit('scan-live', r)), recs);
    await drawn(page);
    const settled = () => page.pictures('#p2lGrid');
    await settled();
    await page.evaluate(() => { window.__first = $$('#p2lGrid canvas.pic'); });
    assert.deepEqual(await page.evaluate(() => window.__first.map((c) => c.hasAttribute('width'))),
      [true, true, true, false, true, true, true, true, true, true, true, true]);
    for (let k = 0; k < 3; k++) {
      await page.fire('scan-live', liveRecord(100 + k * 5, { type: 'image', ext: 'jpg' }));
      await page.clock.runFor(1000);
      await drawn(page);
      await settled();
    }
    assert.equal(asked.length, 1, 'asked for at every drawing of the wall: ' + asked.length);
    await page.evaluate((all) => all.forEach((r) => window.__MOCK__.emit('scan-live', r)),
      Array.from({ length: 260 }, (_, i) => liveRecord(200 + i * 5, { type: 'doc', ext: 'pdf', thumb: null })));
    await page.clock.runFor(1000);
    await drawn(page);
    assert.equal(await page.locator('#p2lGrid canvas.pic').count(), 0);
    assert.equal(await page.evaluate(() => window.__first.filter((c) => c.width > 0).length), 0, 'a picture off the wall holds nothing');
  });

  test('placeholders: upper-cased extension, category label without one; markup in names stays text', async (t) => {
    const page = await scanning(t);
    await page.fire('scan-live', liveRecord(4, { type: 'other', ext: '7z', thumb: null }));
    await page.fire('scan-live', liveRecord(3, { type: 'doc', ext: '', thumb: null, size: 2048 }));
    await page.fire('scan-live', liveRecord(5, { type: 'weird', ext: '<b>x', thumb: null }));
    await drawn(page);
    const cells = await page.$$eval('#p2lGrid .wall-cell:not(.plus)', (cs) => cs.map((c) => [c.querySelector('.ph-type').textContent, c.querySelector('.wall-tag').textContent]));
    assert.deepEqual(cells, [['7Z 文件', '其他'], ['文档', '文档'], ['<B>X 文件', '其他']]);
    assert.equal(await page.textContent('#p2lGrid .wall-cell:nth-child(2) .ph-meta'), '2.0 KB · 无预览');
  });
});

describe('start and stop', () => {
  test('start failures: a refused destination goes back to the cards, anything else opens the dialog', async (t) => {
    const page = await openPage(t, { answers: answers({ start_scan: { reject: '这个位置空间不足，请换一个文件夹。' } }) });
    await page.waitForFunction(() => !document.getElementById('p1Scan').disabled);
    await page.click('#p1Scan');
    await page.waitForFunction(() => window.__MOCK__.called('plan_target').length === 2 && !document.getElementById('p1Scan').disabled);
    assert.equal(await page.activeOverlay(), null);
    assert.equal(await page.evaluate(() => S.scanning), false);
    await page.answer('start_scan', { reject: '后台任务异常：<panic>' });
    await page.waitForFunction(() => !document.getElementById('p1Scan').disabled);
    await page.click('#p1Scan');
    await page.waitForFunction(() => document.querySelector('.overlay.active'));
    assert.equal(await page.textContent('#pbTitle'), '扫描未能启动');
    assert.equal(await page.textContent('#pbBody'), '后台任务异常：<panic>');
    assert.equal(await page.textContent('#p2lAction'), '开始扫描');
    assert.equal(await page.activeScreen(), 'p1', 'the dialog stands over the cards, not over a scan screen');
  });

  test('a stop pressed before start_scan answers is sent once the start answers', async (t) => {
    const page = await scanning(t, { start_scan: { defer: true } });
    await page.click('#p2lAction');
    assert.equal(await page.isDisabled('#p2lAction'), true);
    assert.equal((await page.calls('cancel_scan')).length, 0);
    await page.settle('start_scan', { value: { target: '/x' } });
    await page.waitForFunction(() => window.__MOCK__.called('cancel_scan').length === 1);
    assert.equal(await page.textContent('#p2lTip'), '正在整理扫描结果');
  });

  const early = [
    { name: 'kept for the start and taken once it answers', start: { value: { target: '/x' } }, want: 'false|' + SESSION + '|p3', previews: 1 },
    { name: 'dropped when the start fails', start: { reject: '上一次扫描还在收尾，请稍后再试' }, want: 'false||p1', previews: 0 }
  ];
  for (const e of early) {
    test('a scan-done while the start is unanswered is ' + e.name, async (t) => {
      const page = await scanning(t, { start_scan: { defer: true }, run_preview: { value: previewReport(12) } });
      await page.fire('scan-done', { session: SESSION, exit_code: 1, canceled: false, low_space: false, tail: '' });
      await page.settleTasks();
      assert.equal(await page.evaluate(() => [S.scanning, S.session, S.screenName].join('|')), 'true||p2live');
      await page.settle('start_scan', e.start);
      await page.waitForFunction(() => !S.scanning);
      await page.settleTasks();
      assert.equal(await page.evaluate(() => [S.scanning, S.session, S.screenName].join('|')), e.want);
      assert.equal((await page.calls('run_preview')).length, e.previews);
      assert.equal(await page.evaluate(() => S.watchdog), null, 'an ended scan is not watched');
    });
  }

  test('the watchdog skips ticks while its call is pending and acts only on the running scan', async (t) => {
    const page = await scanning(t);
    await page.answer('watch_card', { defer: true });
    await page.clock.runFor(3000);
    await page.clock.runFor(3000);
    await page.clock.runFor(3000);
    assert.deepEqual((await page.calls('watch_card')).map((c) => c.args), [{ device: '\\\\.\\PhysicalDrive1' }]);
    await page.fire('scan-done', { session: SESSION, exit_code: 0, canceled: false, low_space: false, tail: '' });
    await page.settle('watch_card', { value: { present: false } });
    await page.settleTasks();
    assert.notEqual(await page.activeScreen(), 'p2pulled', 'an answer about a finished scan changes nothing');
  });

  test('the card disappears: removed-card screen, stop sent, elapsed time stops', async (t) => {
    const page = await scanning(t, { resume_info: { value: { can_resume: true } } });
    await page.answer('watch_card', { value: { present: false } });
    await page.clock.runFor(3100);
    await page.waitForFunction(() => S.screenName === 'p2pulled');
    assert.equal((await page.calls('cancel_scan')).length, 1);
    assert.equal(await page.evaluate(() => [S.scanning, S.ticker, S.watchdog].join('|')), 'false||');
  });
});
