import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, baseAnswers } from './harness.mjs';
import { disk, devices, plan, SESSION, previewReport, records, record, notAsScanned } from './data.mjs';

useBrowser();

// Opens the page straight on the preview of a made-up session.
async function preview(t, over = {}, report = previewReport(150), viewport = undefined, clock = true) {
  const page = await openPage(t, { viewport, clock, answers: baseAnswers({ list_devices: { value: devices(disk(1)) }, plan_target: { value: plan() },
    check_recover: { value: { ok: true, kind: 'ok' } }, open_path: { value: null }, ...over }) });
  await page.waitForFunction(() => S.screenName === 'p1' && !!S.plan);
  await page.evaluate(([rep, session]) => { S.session = session; S.preview = rep; S.pickFor = session; S.unpicked = new Set(); goPreview(); }, [report, SESSION]);
  await page.waitForFunction(() => S.screenName === 'p3');
  return page;
}

// Scrolls the grid to its end, which adds a page, then on to the new end, where the cells of the blocks
// that came near the view are built, up to the last cell. Answers the grid's height before those were built.
async function nextPage(page, cells = 99) {
  await page.evaluate(() => { const g = document.getElementById('p3Grid'); g.scrollTop = g.scrollHeight; g.dispatchEvent(new Event('scroll')); });
  const height = await page.evaluate(() => document.getElementById('p3Grid').scrollHeight);
  await page.evaluate(() => { const g = document.getElementById('p3Grid'); g.scrollTop = g.scrollHeight; });
  await page.waitForFunction((n) => !!document.querySelector(`#p3Grid .photo-cell[data-idx="${n - 1}"]`), cells);
  return height;
}

describe('preview', () => {
  test('tiers, paging and picks across tabs', async (t) => {
    const page = await preview(t);
    const heads = await page.$$eval('.tier-head', (hs) => hs.map((h) => h.textContent));
    assert.deepEqual(heads, ['确定可以恢复89个', '有可能恢复10个']);
    assert.equal(await page.locator('#p3Grid .photo-cell').count(), 60);
    await page.click('.photo-cell[data-idx="0"] .pick');
    await page.click('.photo-cell[data-idx="1"] .pick');
    assert.equal(await page.getAttribute('.photo-cell[data-idx="0"] .pick', 'title'), '勾上，一起恢复');
    await nextPage(page);
    assert.equal(await page.activeOverlay(), null, 'a tick never opens the viewer');
    await page.click('[data-tab="video"]');
    assert.equal(await page.textContent('#p3PickAll'), '全选');
    await page.click('#p3PickAll');
    assert.equal(await page.evaluate(() => pickedCount()), 143);
    await page.click('#p3PickAll');
    assert.equal(await page.textContent('#p3RecoverCount'), '请选择要恢复的文件');
    assert.equal(await page.isDisabled('#p3Recover'), true);
  });

  test('a new page adds its cells to the right tier beside the cells already drawn, and they follow the picks', async (t) => {
    const page = await preview(t);
    await page.evaluate(() => { document.querySelector('#p3Grid .photo-cell').__drawn = true; });
    await page.click('#p3PickAll');
    // Made as large as a full-HD screen, the first page's 60 cells are five rows with nothing to scroll:
    // the grid takes the next page by itself. The view holds both pages, so nothing is dropped.
    await page.setViewportSize({ width: 1920, height: 1080 });
    await page.waitForFunction(() => !!document.querySelector('#p3Grid .photo-cell[data-idx="98"]'));
    const height = await nextPage(page);
    const grid = () => page.evaluate(() => ({
      kept: document.querySelector('#p3Grid .photo-cell').__drawn === true,
      sections: [...document.querySelectorAll('#p3Grid .tier-section')].map((sec) => [...sec.querySelectorAll('.photo-cell')].map((c) => {
        const f = previewScreen.gridList[c.dataset.idx];
        return [Number(c.dataset.idx), f.tier, c.classList.contains('unpicked'), c.querySelector('.pick').classList.contains('on')];
      }))
    }));
    let g = await grid();
    assert.equal(height, await page.evaluate(() => document.getElementById('p3Grid').scrollHeight), 'blocks not built yet had their full height');
    assert.equal(g.kept, true, 'the first page is not drawn again');
    assert.deepEqual(g.sections.map((cells) => cells.length), [89, 10]);
    assert.deepEqual(g.sections.flat().map((c) => c[0]), [...Array(99).keys()]);
    assert.ok(g.sections[0].every((c) => c[1] === 'confirmed') && g.sections[1].every((c) => c[1] !== 'confirmed'));
    assert.ok(g.sections.flat().every((c) => c[2] && !c[3]), 'cells of the new page are drawn unpicked too');
    await page.click('#p3PickAll');
    g = await grid();
    assert.equal(g.kept, true);
    assert.ok(g.sections.flat().every((c) => !c[2] && c[3]));
    await page.click('[data-tab="video"]');
    await page.click('[data-tab="image"]');
    assert.equal(await page.locator('#p3Grid .photo-cell').count(), 99, 'another tab starts again, and takes pages until the view is filled');
  });

  for (const [width, height, cols] of [[960, 640, 6], [1440, 900, 10], [1920, 1080, 12]]) {
    test(`cells keep a photo's 4:3 at ${width}×${height}, ${cols} to a row, and a block takes the height its cells fill`, async (t) => {
      const page = await preview(t, {}, previewReport(600), { width, height });
      const got = await page.evaluate(() => {
        S.shown = 180;
        renderGrid();
        buildBlocks([...previewScreen.gridBlocks.keys()]);
        const cells = [...document.querySelectorAll('#p3Grid .photo-cell')].map((c) => c.getBoundingClientRect());
        const first = cells[0];
        const blocks = [...document.querySelectorAll('#p3Grid .grid')].filter((b) => b.children.length).map((b) => {
          const r = b.getBoundingClientRect(), last = b.lastElementChild.getBoundingClientRect();
          return Math.abs(r.bottom - last.bottom);
        });
        const perRow = cells.filter((c) => Math.abs(c.top - first.top) < 1).length;
        // Across the blocks of a section every cell sits in its column: no row is left short.
        const sections = [...document.querySelectorAll('#p3Grid .tier-section')].map((sec) => [...sec.querySelectorAll('.photo-cell')].map((c) => c.getBoundingClientRect().left));
        const misplaced = sections.flatMap((lefts) => lefts.filter((l, i) => Math.abs(l - lefts[i % perRow]) > 0.5)).length;
        return { ratio: first.width / first.height, perRow, slack: Math.max(...blocks), misplaced };
      });
      assert.equal(got.misplaced, 0);
      assert.ok(Math.abs(got.ratio - 4 / 3) < 0.02, 'ratio ' + got.ratio);
      assert.equal(got.perRow, cols);
      assert.ok(got.slack < 1, 'a block ends with its last row, ' + got.slack);
      // A 256 × 192 thumbnail is kept at the pixels its cell shows, and shows.
      await page.pictures('#p3Grid');
      const pictures = await page.evaluate(() => [...document.querySelectorAll('#p3Grid canvas.pic')].map((c) => {
        const cell = c.parentNode.getBoundingClientRect();
        const alpha = c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data[3];
        const fits = Math.abs(c.width - cell.width) <= 1 && Math.abs(c.height - cell.height) <= 1 && c.width < 256;
        return fits && alpha === 255 ? '' : `${c.width}×${c.height} in ${cell.width}×${cell.height}, alpha ${alpha}`;
      }));
      assert.ok(pictures.length >= 60, `${pictures.length} pictures`);
      assert.deepEqual(pictures.filter(Boolean), [], 'pictures kept at their cells\' size');
    });
  }

  const PICTURES = 4;
  test('scrolling through thousands of files holds the cells of a few views only: far blocks are dropped and built again with their picks', async (t) => {
    const most = {};
    for (const n of [500, 5000]) {
      const page = await preview(t, {}, previewReport(n), undefined, false);
      const got = await page.evaluate(async () => {
        const g = document.getElementById('p3Grid');
        const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const cell = (i) => document.querySelector(`#p3Grid .photo-cell[data-idx="${i}"]`);
        cell(0).querySelector('.pick').click();
        cell(7).querySelector('.pick').click();
        cell(1).__drawn = true;
        const topPictures = [...cell(0).parentNode.querySelectorAll('canvas.pic')];
        while (topPictures.some((c) => !c.hasAttribute('width'))) await frames();
        let most = 0, coming = 0;
        const cells = () => g.getElementsByClassName('photo-cell').length;
        while (!(g.scrollTop + g.clientHeight >= g.scrollHeight - 1 && S.shown >= previewScreen.gridList.length)) {
          g.scrollTop = g.scrollHeight;
          await frames();
          coming = Math.max(coming, pictures.coming);
          // What the grid holds once a jump has settled: on a loaded machine the far blocks may go a
          // frame or two after the near ones came.
          for (let k = 0, before = -1; k < 10 && before !== cells(); k++) {
            before = cells();
            await frames();
          }
          most = Math.max(most, cells());
        }
        const atEnd = { height: g.scrollHeight, last: !!cell(previewScreen.gridList.length - 1), first: !!cell(0),
          held: topPictures.length ? topPictures.filter((c) => c.width > 0).length : 'no pictures' };
        g.scrollTop = 0;
        await frames();
        // Pictures let go while they were still coming gave their places back: the top's come again.
        const topAgain = [...cell(0).parentNode.querySelectorAll('canvas.pic')];
        for (let i = 0; i < 300 && topAgain.some((c) => !c.hasAttribute('width')); i++) await frames();
        const redrawn = topAgain.filter((c) => c.width > 0).length;
        const back = [0, 1, 7, 8].map((i) => cell(i) && [cell(i).classList.contains('unpicked'), cell(i).querySelector('.pick').classList.contains('on')]);
        return { most, coming, redrawn, tops: topAgain.length, atEnd, back, rebuilt: !cell(1).__drawn, height: g.scrollHeight, files: previewScreen.gridList.length,
          picked: pickedCount(), visible: visibleFiles().length, bar: $('#p3Total').textContent };
      });
      most[n] = got.most;
      assert.deepEqual(got.atEnd, { height: got.height, last: true, first: false, held: 0 },
        n + ': the far top was dropped with its pictures, the height kept');
      assert.equal(got.rebuilt, true, n + ': the top was built again');
      assert.equal(got.redrawn, got.tops, n + ': the top\'s pictures drawn again');
      assert.ok(got.coming <= PICTURES, n + `: ${got.coming} pictures decoding at once`);
      assert.deepEqual(got.back, [[true, false], [false, true], [true, false], [false, true]], n + ': picks as they were');
      assert.equal(got.picked, got.visible - 2);
      assert.equal(got.bar, `已选 ${(got.visible - 2).toLocaleString('en-US')} 个文件`);
      assert.deepEqual(page.errors, []);
    }
    assert.ok(most[5000] <= most[500], `cells at once at 500 and 5,000 files: ${most[500]}, ${most[5000]}`);
  });

  test('everything filtered out: no tabs, the explaining line, nothing to pick', async (t) => {
    const rep = previewReport(3);
    rep.files.forEach((f) => { f.junk = true; });
    rep.summary.cleaned_total = 0;
    const page = await preview(t, {}, rep);
    assert.equal(await page.locator('#p3Tabs .tab').count(), 0);
    assert.match(await page.textContent('#p3Grid'), /清理掉重复、无效碎片和系统文件后/);
    assert.equal(await page.isDisabled('#p3PickAll'), true);
  });

  test('the viewer pages through the tab and stops at both ends', async (t) => {
    const page = await preview(t);
    await page.click('.photo-cell[data-idx="0"] .pic');
    assert.equal(await page.activeOverlay(), 'preview');
    assert.equal(await page.textContent('#pvCaptionText'), '完整，4000×3000');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(() => viewer.idx), 0);
    await page.evaluate(() => { viewer.idx = viewer.list.length - 1; paintViewer(); });
    await page.click('#pvNext');
    assert.equal(await page.evaluate(() => viewer.idx === viewer.list.length - 1), true);
    assert.deepEqual([await page.textContent('#pvCaptionText'), await page.getAttribute('#pvCaption', 'class')], ['无法预览', 'pv-caption warn'], 'the last photo, f0001145.jpg, is damaged');
    await page.keyboard.press('Escape');
    assert.equal(await page.activeOverlay(), null);
  });

  const img = (over) => ({ name: 'a.jpg', rel: 'r/a.jpg', type: 'image', ext: 'jpg', size: 204800, width: 4000, height: 3000, status: 'complete',
    thumb_path: '/s/thumbs/thumb1.jpg', thumb_source: 'image', full_path: '/s/thumbs/thumb2.jpg', full_is_thumb: false, ...over });
  const shown = [
    { name: 'a photo, its own picture', f: img(), pic: 'thumb2.jpg', note: null, caption: ['ok', '完整，4000×3000'] },
    { name: 'a photo shown by its thumbnail', f: img({ full_is_thumb: true, width: 0 }), pic: 'thumb2.jpg', note: '当前显示预览图。', caption: ['ok', '完整'] },
    { name: 'a photo without a picture, indexed', f: img({ full_path: '', status: 'struct_complete' }), ph: ['这张图还没有预览图', '恢复之后原图才能打开'], note: null, caption: ['ok', '结构完整'] },
    { name: 'a photo without a picture, not indexed', indexed: false, f: img({ full_path: '', status: 'damaged' }), ph: ['无法预览', '恢复后可自行打开确认'], note: null, caption: ['warn', '无法预览'] },
    { name: 'a video with a frame from the system', f: img({ type: 'video', ext: 'mp4', thumb_source: 'shell', full_path: '', status: 'unchecked' }), pic: 'thumb1.jpg',
      note: '系统预览图，可能不完整；完整内容以恢复后的文件为准', caption: ['warn', '尚未验证能否打开'] },
    { name: 'a cut video without a frame', f: img({ type: 'video', ext: 'mp4', thumb_path: null, full_path: '', status: 'truncated' }), ph: ['暂无视频预览', 'MP4 · 200.0 KB'],
      note: '视频可能无法完整播放。', caption: ['warn', '文件不完整'] },
    { name: 'a whole video without a frame', f: img({ type: 'video', ext: '', thumb_path: null, full_path: '', status: 'complete', width: 0 }), ph: ['暂无视频预览', '文件 · 200.0 KB'],
      note: null, caption: ['ok', '完整'] },
    { name: 'an empty document', f: img({ type: 'doc', ext: 'pdf', thumb_path: null, full_path: '', status: 'empty', size: 0 }), ph: ['此格式暂不支持预览', 'PDF · 0 B'],
      note: null, caption: ['warn', '空文件（0 字节）'] }
  ];
  for (const c of shown) {
    test('viewer: ' + c.name, async (t) => {
      const page = await preview(t);
      const got = await page.evaluate(([f, indexed]) => {
        S.preview.indexed = indexed;
        openViewer([f], 0);
        const q = (sel) => document.querySelector(sel);
        return {
          pic: q('#pvPhoto img') ? decodeURIComponent(q('#pvPhoto img').getAttribute('src')).split('/').pop() : null,
          ph: q('#pvPhoto .pv-ph') ? [q('.pv-ph-title').textContent, q('.pv-ph-sub').textContent] : null,
          note: q('#pvNote').hidden ? null : q('#pvNote').textContent,
          caption: [q('#pvCaption').classList.contains('ok') ? 'ok' : 'warn', q('#pvCaptionText').textContent]
        };
      }, [c.f, c.indexed !== false]);
      assert.deepEqual(got, { pic: c.pic || null, ph: c.ph || null, note: c.note, caption: c.caption });
    });
  }

  test('destination line splits on "/" and copies the full path', async (t) => {
    const page = await preview(t);
    const got = await page.evaluate(() => ['/home/u/本次恢复', '/media/u/备份/Lumivor恢复/本次恢复', 'D:\\a\\b\\c\\d'].map((d) => { S.dest = d; paintRecoverDest(); return document.getElementById('p3DestPath').textContent; }));
    assert.deepEqual(got, ['/home/u/本次恢复', '/media/…/本次恢复', 'D:\\a\\b\\c\\d']);
    await page.evaluate(() => { S.dest = '/media/u/备份/Lumivor恢复/本次恢复'; window.copied = []; window.copyText = (x) => { copied.push(x); return true; }; });
    await page.click('#p3DestCopy');
    assert.deepEqual(await page.evaluate(() => copied), ['/media/u/备份/Lumivor恢复/本次恢复']);
    assert.equal(await page.toastText(), '路径已复制');
  });

  test('names and reasons with <>&"\' show literally', async (t) => {
    const rep = previewReport(4);
    rep.files[0].junk = true; rep.files[0].name = `<img src=x onerror="window.pwned=1">&'"`; rep.files[0].junk_reason = '<b>&</b>';
    rep.files[1].thumb_path = null; rep.files[1].ext = `"><img src=x onerror="window.pwned=2">`;
    rep.files[2].rel = `recovered.1/"'<x>`;
    const page = await preview(t, {}, rep);
    await page.click('#p3CleanToggle');
    assert.equal(await page.textContent('.clean-item .nm'), `<img src=x onerror="window.pwned=1">&'"`);
    assert.equal(await page.getAttribute('.clean-item', 'title'), '<b>&</b>');
    assert.ok((await page.$$eval('.pick', (ps) => ps.map((p) => p.dataset.pick))).includes(`recovered.1/"'<x>`));
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });
});

describe('recovery', () => {
  const verdicts = [
    { name: 'no kind', r: { value: { ok: false, message: '目标在卡上' } }, title: '现在没法恢复', body: '目标在卡上', main: '换个位置' },
    { name: 'card', r: { value: { ok: false, kind: 'card', message: '请插回本次扫描的存储卡。' } }, title: '请插回本次扫描的存储卡。', body: '请插回本次扫描的存储卡。', main: '重试' },
    { name: 'organize', r: { value: { ok: false, kind: 'organize', message: 'x' } }, title: '扫描结果尚未整理完成。', body: '', main: '重试整理' },
    { name: 'rejected', r: { reject: '复核没有返回结论：引擎无输出' }, title: '现在没法恢复', body: '复核没有返回结论：引擎无输出', main: '换个位置' }
  ];
  for (const v of verdicts) {
    test('re-check: ' + v.name, async (t) => {
      const page = await preview(t, { check_recover: v.r });
      await page.click('#p3Recover');
      await page.waitForFunction(() => !!document.querySelector('.overlay.active'));
      assert.deepEqual([await page.textContent('#pbTitle'), await page.textContent('#pbBody'), await page.textContent('#pbMain')], [v.title, v.body, v.main]);
      assert.equal((await page.calls('export_files')).length, 0);
    });
  }

  // The engine's texts keep their wording; its **marks** are emphasis, and nothing in them is markup.
  test('the engine\'s emphasis shows as emphasis, and only as that', async (t) => {
    const message = '没法确认保存位置不是原来那张卡\n\n你要保存的位置：/media/u/<img src=x onerror="window.pwned=1">\n出问题的设备：/dev/sdb\n\n' +
      '为稳妥起见，这一单先不写。请换一块**容量明显不同**的其他盘保存，例如：\n    - /data（卷标 **<b>x</b>**，剩 5.0 GB）\n单独的 ** 不算';
    const page = await preview(t, { check_recover: { value: { ok: false, kind: 'target', message } } });
    await page.click('#p3Recover');
    await page.waitForFunction(() => !!document.querySelector('.overlay.active'));
    assert.equal(await page.textContent('#pbBody'), message.replace(/\*\*([^*\n]+)\*\*/g, '$1'));
    assert.deepEqual(await page.$$eval('#pbBody strong', (ss) => ss.map((x) => x.textContent)), ['容量明显不同', '<b>x</b>']);
    assert.deepEqual(await page.$$eval('#pbBody *', (es) => es.map((e) => e.tagName + (e.className ? '.' + e.className : '') + ' ' + e.textContent)),
      ['SPAN.dev-name /dev/sdb', 'STRONG 容量明显不同', 'STRONG <b>x</b>'], 'the device name is held whole, and nothing else is markup');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.doesNotMatch(await page.textContent('#pbBody'), /PhysicalDrive|[A-Z] 盘/);
  });

  const base = { count: 2, bytes: 2048, failed: [], failed_detail: [], dest: plan().target, actual_dest: '/home/u/Lumivor恢复/本次恢复', stderr: '' };
  const outcomes = [
    { name: '0', a: { value: { ...base, code: 0, ok: 143, record: { id: 'x' } } }, screen: 'p5done', title: '已恢复 143 个文件', rate: '全部通过' },
    { name: '1 without results', a: { value: { ...base, code: 1, ok: 0 } }, dialog: '恢复未完成' },
    { name: '1 with a mismatch note', a: { value: { ...base, code: 1, ok: 0, failed: ['a.jpg'], failed_detail: [{ name: 'a.jpg', rel: 'r/a.jpg', reason: '这次读到的和扫描时不一样（ab → cd）。' }] } }, dialog: '文件内容与扫描时不一致，未能恢复' },
    { name: '1 partial', a: { value: { ...base, code: 1, ok: 3, failed: ['a.jpg', 'b<x>.jpg'], failed_detail: [{ name: 'a.jpg', rel: 'recovered.1/f0001000.jpg', reason: '写入失败——磁盘满' }, { name: 'b<x>.jpg', rel: 'recovered.1/f0001001.jpg', reason: '' }], record_error: '写记录失败：只读' } },
      screen: 'p5done', title: '已恢复 3 个文件，2 个未恢复', rate: '3/5', toast: '文件已恢复，恢复记录未能保存。' },
    { name: '1 nothing passed, record not written', a: { value: { ...base, code: 1, ok: 0, failed: ['a.jpg', 'b.jpg'], failed_detail: [], record_error: '写记录失败：只读' } },
      screen: 'p5done', title: '未能恢复所选文件', rate: '0/2', toast: '恢复记录未能保存。' },
    { name: '1 card gone', a: { value: { ...base, code: 1, ok: 0, stderr: '✗ 读不到源设备（卡插着吗？）：/dev/sdb' } }, dialog: '请插回本次扫描的存储卡。', second: '返回选卡' },
    { name: 'wrong card', a: { value: { ...base, code: 3, ok: 0, stderr: '✗ 现在插着的不是原来那张卡：插着的这张卡不是扫描的那张。\n\n…' } }, dialog: '插着的这张卡不是扫描的那张', second: '返回选卡' },
    // Hers may be the card in, written since: the title claims neither, the engine's words say both ways on.
    { name: 'a card alike not as scanned', a: { value: { ...base, code: 3, ok: 0, kind: 'card',
      message: '✗ 现在插着的不是原来那张卡，或者它已经不是扫描时的样子。\n\n' + notAsScanned('/dev/sdb') } },
      dialog: '插着的卡和扫描时不一样', second: '返回选卡',
      body: '现在插着的不是原来那张卡，或者它已经不是扫描时的样子。\n\n' + notAsScanned('/dev/sdb') + '\n\n勾选的文件都还保留着，插回扫描的那张卡，再点「重试」即可。' },
    { name: 'the place swapped for a link after planning', a: { value: { ...base, code: 3, ok: 0, stderr: '✗ 保存位置的路径里有链接（快捷方式）：/home/u/Lumivor恢复/本次恢复\n\n…' } },
      dialog: '保存位置被换成了链接', second: '关闭' },
    { name: 'destination refusal naming the card', a: { value: { ...base, code: 3, ok: 0, stderr: '没法确认保存位置不是原来那张卡上的分区' } }, dialog: '不能存回这张卡' },
    { name: '4', a: { value: { ...base, code: 4, ok: 0 } }, dialog: '这个位置放不下' },
    { name: 'rejected: the engine does not start', a: { reject: '启动导出失败：找不到这个文件或文件夹 (os error 2)' },
      dialog: '恢复未能启动', body: '恢复组件无法启动，请重新安装软件。\n启动导出失败：找不到这个文件或文件夹' },
    { name: 'rejected: refused before the first file', a: { reject: '✗ 打不开源设备 <b>/dev/sdb</b> & （找不到这张卡）' },
      dialog: '恢复未能启动', body: '打不开源设备 <b>/dev/sdb</b> & （找不到这张卡）' },
    // The system's number stays in the shell's log, not in her words.
    { name: 'rejected: full disk', a: { reject: '空间不足：No space left on device (os error 28)' }, dialog: '恢复未能启动', body: '空间不足：No space left on device' }
  ];
  for (const o of outcomes) {
    test('outcome: ' + o.name, async (t) => {
      const page = await preview(t, { export_files: o.a });
      await page.click('#p3Recover');
      await page.waitForFunction(() => S.screenName === 'p5done' || !!document.querySelector('.overlay.active'));
      if (o.dialog) {
        assert.equal(await page.textContent('#pbTitle'), o.dialog);
        if (o.second) assert.equal(await page.textContent('#pbSecond'), o.second);
        if (o.body) assert.equal(await page.textContent('#pbBody'), o.body);
        assert.equal(await page.activeScreen(), 'p5run');
        await page.keyboard.press('Escape');
        assert.deepEqual(await page.evaluate(() => [document.getElementById('p5rTitle').textContent, !!document.querySelector('#p5rIcon .spin'),
          document.getElementById('p5rDest').textContent]), ['恢复没有完成', false, '保存到：' + plan().target]);
        await page.answer('export_files', { value: { ...base, code: 0, ok: 143 } });
        await page.click('#p5rAgain');
        await page.waitForFunction(() => S.screenName === 'p5done');
        assert.equal((await page.calls('check_recover')).length, 2, 'trying again checks again first');
        return;
      }
      assert.equal(await page.textContent('#p5dTitle'), o.title);
      assert.equal(await page.textContent('#p5dOkRate'), o.rate);
      if (o.toast) assert.equal(await page.toastText(), o.toast);
    });
  }

  // The time the shell measured for the engine's run; a recovery within a second took time all the same.
  for (const [ms, shown] of [[0, '不到 1 秒'], [999, '不到 1 秒'], [1500, '2 秒'], [125000, '2 分钟']]) {
    test(`恢复用时 of a recovery that took ${ms} ms`, async (t) => {
      const page = await preview(t, { export_files: { value: { ...base, code: 0, ok: 3, failed: [], failed_detail: [], elapsed_ms: ms } } });
      await page.click('#p3Recover');
      await page.waitForFunction(() => S.screenName === 'p5done');
      assert.equal(await page.textContent('#p5dTime'), shown);
    });
  }

  // Her card put back while its twin is still in the reader: the recovery is refused for the card, and
  // 重试 runs the same check as 恢复所选文件, so the dialog after it gives the reason that holds now.
  test('重试 after a refused recovery checks again and shows the true reason', async (t) => {
    const otherCard = '现在插着的不是原来那张卡\n\n这次恢复是在 ab12cd34（64.0 MB）上做的，现在这块是 ef56ab78（64.0 MB）。';
    const twins = '有 2 块盘都和这次扫描的那张卡一模一样：/dev/sdb（64.0 MB）、/dev/sdc（64.0 MB）。\n没法确定哪一块才是原来那张卡，为了不读错卡，没有继续。';
    const page = await preview(t, { export_files: { value: { ...base, code: 3, ok: 0, kind: 'card', message: otherCard, stderr: '✗ ' + otherCard } } });
    await page.click('#p3Recover');
    await page.waitForFunction(() => !!document.querySelector('.overlay.active'));
    assert.equal(await page.textContent('#pbTitle'), '请插回本次扫描的存储卡。');
    assert.match(await page.textContent('#pbBody'), /现在插着的不是原来那张卡/);
    assert.equal(await page.textContent('#pbMain'), '重试');
    // Her card back, the twin still there: the check refuses with the twins' reason.
    await page.answer('check_recover', { value: { ok: false, kind: 'card', message: twins } });
    await page.click('#pbMain');
    await page.waitForFunction(() => !!document.querySelector('.overlay.active') && /一模一样/.test(document.getElementById('pbBody').textContent));
    assert.equal(await page.textContent('#pbTitle'), '请插回本次扫描的存储卡。');
    assert.equal(await page.textContent('#pbBody'), twins);
    assert.equal((await page.calls('export_files')).length, 1, 'nothing is exported while the check refuses');
    assert.equal((await page.calls('check_recover')).length, 2);
    // The real run refused with the twins' reason too (the check passed a moment before): its own words,
    // never a refused place.
    await page.answer('check_recover', { value: { ok: true, kind: 'ok' } });
    await page.answer('export_files', { value: { ...base, code: 3, ok: 0, kind: 'card', message: twins, stderr: '✗ ' + twins } });
    await page.click('#pbMain');
    await page.waitForFunction(() => !!document.querySelector('.overlay.active') &&
      document.getElementById('pbBody').textContent.indexOf('勾选的文件都还保留着') >= 0);
    assert.equal(await page.textContent('#pbTitle'), '请插回本次扫描的存储卡。');
    assert.ok((await page.textContent('#pbBody')).startsWith(twins));
    assert.notEqual(await page.textContent('#pbTitle'), '不能存回这张卡');
    assert.equal((await page.calls('export_files')).length, 2);
  });

  // Every refusal says its own reason, whichever class the engine gave it.
  const refusals = [
    { name: 'a place the engine cannot tell from the card', a: { code: 3, kind: 'target', message: '不能把文件救回到原来那张卡\n\n你要保存的位置：/media/u/卡' },
      title: '不能存回这张卡', body: /你要保存的位置：\/media\/u\/卡/, main: '选择文件夹' },
    { name: 'a network place', a: { code: 3, kind: 'target', message: '无法确认保存位置在哪块物理磁盘上：/net/x' },
      title: '现在没法恢复', body: /无法确认保存位置在哪块物理磁盘上/, main: '选择文件夹' },
    { name: 'no room', a: { code: 4, kind: 'target', message: '目标盘空间不够\n\n要导出的 3 个文件共 3.0 GB' }, title: '这个位置放不下', body: /目标盘空间不够/, main: '选择文件夹' },
    { name: 'the card unreadable', a: { code: 1, kind: 'other', message: '读不到源设备（卡插着吗？）：/dev/sdb\n读不到这张卡（/dev/sdb）：读的时候出错了，卡可能有坏块或已经松动。' },
      title: '请插回本次扫描的存储卡。', body: /^读不到这张卡（\/dev\/sdb）：读的时候出错了/, main: '重试' },
    { name: 'an index edited', a: { code: 1, kind: 'other', message: '扫描记录被改动过，不能按它读卡。' }, title: '恢复未完成', body: /扫描记录被改动过/, main: '重试' }
  ];
  for (const r of refusals) {
    test('a refused recovery says why: ' + r.name, async (t) => {
      const page = await preview(t, { export_files: { value: { ...base, ok: 0, ...r.a, stderr: '✗ ' + r.a.message } } });
      await page.click('#p3Recover');
      await page.waitForFunction(() => !!document.querySelector('.overlay.active'));
      assert.equal(await page.textContent('#pbTitle'), r.title);
      assert.match(await page.textContent('#pbBody'), r.body);
      assert.equal(await page.textContent('#pbMain'), r.main);
    });
  }

  // Files read back from the card and copies the scan left are told apart on the result screen.
  test('the result tells files read back from the card from copies the scan left', async (t) => {
    const copied = [{ name: 'f0001005.jpg', rel: 'recovered.1/f0001005.jpg' }, { name: '<b>x</b>.jpg', rel: 'recovered.1/x.jpg' }];
    const page = await preview(t, { export_files: { value: { ...base, code: 0, ok: 5, copied, record: { id: 'x' } } } });
    await page.click('#p3Recover');
    await page.waitForFunction(() => S.screenName === 'p5done');
    assert.equal(await page.textContent('#p5dTitle'), '已恢复 5 个文件');
    assert.equal(await page.textContent('#p5dOkRate'), '3/5', 'a copy is not counted as checked');
    assert.equal(await page.textContent('#p5dReadBack'), '3 个文件已从卡上读回核对');
    assert.equal(await page.textContent('#p5dCopies'), '2 个文件：这些是扫描时留下的副本，没能从卡上重新读回核对');
    assert.equal(await page.getAttribute('#p5dIcon', 'class'), 'circle72 warn');
    assert.equal(await page.isVisible('#p5dCopyList'), false);
    await page.click('#p5dCopyToggle');
    assert.deepEqual(await page.$$eval('#p5dCopyList .fail-row', (rs) => rs.map((r) => r.textContent)), ['f0001005.jpg', '<b>x</b>.jpg']);

    // Everything read back: one line says so, and the badge is green.
    await page.evaluate(() => finishExport(4, [], '/home/u/Lumivor恢复/本次恢复', { code: 0, ok: 4, bytes: 4096, copied: [] }));
    assert.equal(await page.textContent('#p5dOkRate'), '全部通过');
    assert.equal(await page.textContent('#p5dReadBack'), '4 个文件已从卡上读回核对');
    assert.equal(await page.isVisible('#p5dCopies'), false);
    assert.equal(await page.isVisible('#p5dCopyToggle'), false);
    assert.equal(await page.getAttribute('#p5dIcon', 'class'), 'circle72 ok');
  });

  const NEW = plan({ target: '/media/u/备份/Lumivor恢复/本次恢复' });
  const moves = [
    { name: 'a re-check refusal, a folder accepted', over: { check_recover: { seq: [{ value: { ok: false, kind: 'target', message: '目标在卡上' } }, { value: { ok: true } }] },
      export_files: { value: { code: 0, ok: 143 } } },
      pick: { value: '/media/u/备份' }, plan: { value: NEW }, toast: '保存位置已改为 ' + NEW.target, bar: '/media/…/本次恢复', screen: 'p3' },
    { name: 'no room at the destination, a folder accepted', over: { export_files: { seq: [{ value: { code: 4, ok: 0, failed: [], failed_detail: [] } }, { value: { code: 0, ok: 143 } }] } },
      pick: { value: '/media/u/备份' }, plan: { value: NEW }, toast: '保存位置已改为 ' + NEW.target, bar: '/media/…/本次恢复', screen: 'p5run' },
    { name: 'a folder refused', over: { export_files: { value: { code: 3, ok: 0, stderr: '没法确认保存位置不是原来那张卡' } } },
      pick: { value: '/media/u/卡' }, plan: { reject: '请选择存储卡以外的位置。' }, toast: null, bar: '尚未选择保存位置', screen: 'p5run' },
    { name: 'the folder picker fails', over: { export_files: { value: { code: 4, ok: 0 } } },
      pick: { reject: '没有图形界面' }, toast: '打不开文件夹选择框：没有图形界面', bar: '/home/…/本次恢复', screen: 'p5run' },
    { name: 'the folder picker cancelled', over: { export_files: { value: { code: 4, ok: 0 } } }, pick: { value: null }, toast: null, bar: '/home/…/本次恢复', screen: 'p5run' }
  ];
  for (const m of moves) {
    test('change of folder from a recovery dialog: ' + m.name, async (t) => {
      const page = await preview(t, { pick_folder: m.pick, ...m.over });
      if (m.plan) await page.answer('plan_target', m.plan);
      await page.click('#p3Recover');
      await page.waitForFunction(() => !!document.querySelector('.overlay.active'));
      const exports = (await page.calls('export_files')).length;
      await page.click('#pbMain');
      await page.waitForFunction((n) => window.__MOCK__.called('pick_folder').length === 1 && window.__MOCK__.called('plan_target').length === n && !cardScreen.planInFlight,
        m.plan ? 2 : 1);
      await page.settleTasks();
      assert.equal(await page.toastText(), m.toast);
      assert.equal(await page.textContent('#p3DestPath'), m.bar);
      assert.equal(await page.activeScreen(), m.screen);
      assert.equal((await page.calls('export_files')).length, exports, 'nothing starts by itself');
      assert.equal((await page.calls('plan_target')).length, m.plan ? 2 : 1);
      if (m.plan && m.plan.value) {
        await page.click(m.screen === 'p3' ? '#p3Recover' : '#p5rAgain');
        await page.waitForFunction(() => S.screenName === 'p5done');
        assert.equal((await page.calls('export_files')).pop().args.dest, NEW.target);
      }
    });
  }

  test('step 4 after a finished recovery shows its result again; 完成 ends the task', async (t) => {
    const page = await preview(t, { export_files: outcomes[0].a });
    await page.click('#p3Recover');
    await page.waitForFunction(() => S.screenName === 'p5done');
    await page.click('[data-step="3"]');
    await page.waitForFunction(() => S.screenName === 'p3');
    await page.click('[data-step="4"]');
    await page.waitForFunction(() => S.screenName === 'p5done');
    assert.equal((await page.calls('export_files')).length, 1);
    assert.equal((await page.calls('check_recover')).length, 1);
    await page.click('#p5dFinish');
    assert.deepEqual(await page.evaluate(() => [S.screenName, S.selected, S.pickedByUser, S.preview, S.session, S.dest, S.actualDest, S.live.length, S.scanAction,
      document.getElementById('header').classList.contains('hidden')]), ['p0', null, false, null, null, null, null, 0, 'start', true]);
    await page.click('#p0Start');
    await page.waitForFunction(() => S.screenName === 'p1' && !!S.plan);
    assert.equal(await page.evaluate(() => S.selected.number), 1, 'the next task starts with the automatic choice');
  });

  test('partial result: reasons cut at "——", retry ticks exactly the failed files, the folder opens with its native path', async (t) => {
    const page = await preview(t, { export_files: outcomes[3].a });
    await page.click('#p3Recover');
    await page.waitForFunction(() => S.screenName === 'p5done');
    assert.deepEqual(await page.$$eval('.fail-row', (rs) => rs.map((r) => r.textContent)), ['a.jpg：写入失败', 'b<x>.jpg']);
    await page.answer('open_path', { reject: '打不开文件夹：这台电脑上没有能打开文件夹的程序' });
    await page.click('#p5dOpen');
    assert.deepEqual((await page.calls('open_path'))[0].args, { path: '/home/u/Lumivor恢复/本次恢复' });
    await page.waitForFunction(() => !!document.querySelector('.overlay.active'));
    assert.equal(await page.textContent('#pbBody'), '打不开文件夹：这台电脑上没有能打开文件夹的程序\n文件在：/home/u/Lumivor恢复/本次恢复');
    await page.evaluate(() => { window.copied = []; window.copyText = (x) => { copied.push(x); return true; }; });
    await page.click('#pbMain');
    assert.deepEqual(await page.evaluate(() => copied), ['/home/u/Lumivor恢复/本次恢复']);
    assert.equal(await page.toastText(), '路径已复制');
    await page.click('#p5dRetry');
    await page.waitForFunction(() => S.screenName === 'p3');
    assert.deepEqual(await page.evaluate(() => pickedFiles().map((f) => f.rel)), ['recovered.1/f0001000.jpg', 'recovered.1/f0001001.jpg']);
    assert.equal(await page.textContent('#p3Total'), '已选 2 个文件');
  });

  test('progress under the fake clock; a double click exports once', async (t) => {
    const page = await preview(t, { export_files: { defer: true } });
    await page.evaluate(() => { document.getElementById('p3Recover').click(); document.getElementById('p3Recover').click(); });
    await page.waitForFunction(() => S.exportBusy);
    await page.evaluate(() => goRecover());
    assert.equal((await page.calls('export_files')).length, 1);
    assert.equal(await page.evaluate(() => document.getElementById('p5ProgBarWrap').className), 'exp-bar indet');
    assert.equal(await page.textContent('#p5ProgPct'), '—');
    await page.fire('export-progress', { phase: 'start', done: 0, total: 20, failed: 0 });
    await page.evaluate(() => exportPainter.flush());
    assert.equal(await page.textContent('#p5ProgPct'), '0%');
    await page.fire('export-progress', { phase: 'bytes', done: 3, total: 20, failed: 0, name: 'big.mp4', file_bytes: 1024, file_size: 4096, bytes: 1e12 });
    await page.evaluate(() => exportPainter.flush());
    assert.equal(await page.textContent('#p5ProgPct'), '99%', 'held below 100 until the last result');
    assert.equal(await page.textContent('#p5ProgSub'), '正在恢复 big.mp4 · 1.0 KB / 4.0 KB');
    await page.clock.runFor(5500);
    assert.equal(await page.evaluate(() => document.getElementById('p5ProgBarWrap').classList.contains('stall')), true);
    assert.equal(await page.textContent('#p5ProgSub'), '正在恢复 big.mp4');
    assert.match(await page.textContent('#p5ProgTime'), /^已用时 6 秒 · 大约还剩 3\d 秒$/);
    await page.fire('export-progress', { phase: 'file', done: 20, total: 20, failed: 0, bytes: 1e12 });
    await page.evaluate(() => exportPainter.flush());
    assert.equal(await page.textContent('#p5ProgPct'), '100%');
    await page.settle('export_files', { value: { code: 0, ok: 20, count: 20, bytes: 5000, failed: [], failed_detail: [], actual_dest: '/a/b', stderr: '' } });
    await page.waitForFunction(() => S.screenName === 'p5done');
    assert.equal(await page.textContent('#p5dTime'), '6 秒');
  });

  test('a progress event costs the same however many files are picked; the bar still counts their bytes', async (t) => {
    const report = previewReport(3000);
    const page = await preview(t, { export_files: { defer: true } }, report);
    const picked = await page.evaluate(() => bytesOf(pickedFiles()));
    await page.click('#p3Recover');
    await page.waitForFunction(() => S.exportBusy);
    await page.evaluate(() => {
      window.__walks = 0;
      const count = (f) => function () { window.__walks++; return f.apply(this, arguments); };
      window.visibleFiles = count(window.visibleFiles);
      window.pickedFiles = count(window.pickedFiles);
    });
    for (let done = 0; done <= 40; done += 2) {
      await page.fire('export-progress', { phase: 'file', done, total: 40, failed: 0, name: 'f' + done, file_bytes: 0, file_size: 10, bytes: Math.floor(picked * done / 80) });
    }
    await page.evaluate(() => exportPainter.flush());
    assert.equal(await page.evaluate(() => window.__walks), 0);
    assert.equal(await page.textContent('#p5ProgPct'), '100%');
    assert.match(await page.textContent('#p5ProgText'), new RegExp(' / ' + (await page.evaluate((b) => humanSize(b), picked)).replace('.', '\\.') + '$'));
    // The answer comes minutes after the click; the recovery itself took 22 s.
    await page.clock.runFor(300000);
    await page.settle('export_files', { value: { code: 0, ok: 40, count: 40, bytes: picked, failed: [], failed_detail: [], actual_dest: '/a/b', stderr: '', elapsed_ms: 22400 } });
    await page.waitForFunction(() => S.screenName === 'p5done');
    assert.equal(await page.textContent('#p5dTime'), '22 秒');
  });
});

describe('history', () => {
  test('501 records list 500; the badge at 99 and 100', async (t) => {
    const page = await openPage(t, { answers: baseAnswers({ list_export_records: { value: records(501) }, bootstrap: { value: { ...(await import('./harness.mjs')).BOOT, elevated: false } } }) });
    await page.waitForFunction(() => !document.getElementById('recordsCount').hidden);
    assert.equal(await page.textContent('#recordsCount'), '99+');
    await page.click('#p0Records');
    await page.waitForFunction(() => !document.getElementById('recList').hidden);
    assert.equal(await page.locator('.rec-row').count(), 500);
    assert.equal(await page.textContent('#recCount'), '共 500 条');
    const badges = await page.evaluate(([a, b]) => [a, b].map((r) => { recordsScreen.records = r; paintRecordBadge(); return document.getElementById('recordsCount').textContent; }), [records(99), records(100)]);
    assert.deepEqual(badges, ['99', '99+']);
  });

  // A recovery that wrote 7 of its 10 files: the row counts the 7 and their bytes, and flags the 3.
  test('a row counts what the recovery wrote', async (t) => {
    const page = await openPage(t, { answers: baseAnswers({ list_export_records: { value: { ...records(0), items: [record(1, { files_ok: 7, files_failed: 3, bytes: 7340032 })] } },
      bootstrap: { value: { ...(await import('./harness.mjs')).BOOT, elevated: false } } }) });
    await page.waitForFunction(() => !document.getElementById('p0Records').hidden);
    await page.click('#p0Records');
    await page.waitForFunction(() => !document.getElementById('recList').hidden);
    assert.equal(await page.textContent('.rec-row .rec-meta'), '7 个文件 · 7.0 MB · 32.0 GB 的卡 · 记录源 /home/u/Lumivor恢复/本次恢复 (1)/export-manifest.json');
    assert.equal(await page.textContent('.rec-row .rec-flag'), '3 个没恢复成功');
  });

  // The programs' number for the card means nothing to her: diagnostics name the card as her system does
  // now, whatever number it had at the scan (a card put back has another), and say it is out otherwise; a
  // disk under the record's number that is not the card is not it.
  test('diagnostics name the card by its /dev name', async (t) => {
    const items = [record(2), record(1, { source: { ...record(1).source, disk_number: 5 } }),
      record(3, { source: { ...record(1).source, disk_number: 2, fingerprint: '5e6f7a8b' } })];
    const page = await openPage(t, { answers: baseAnswers({ list_export_records: { value: { ...records(0), items } },
      list_devices: { value: devices(disk(1, { fingerprint: '1a2b3c4d' }), disk(2)) } }) });
    await page.waitForFunction(() => S.screenName === 'p1');
    await page.click('#recordsBtn');
    await page.waitForFunction(() => !document.getElementById('recList').hidden);
    await page.click('#recDiag');
    await page.waitForFunction(() => /sdb/.test(document.getElementById('recList').textContent));
    assert.deepEqual(await page.$$eval('.rec-row .rec-diag', (ds) => ds.map((d) => d.textContent.split(' · ')[1])),
      ['/dev/sdb', '/dev/sdb', '卡现在不在电脑上']);
    assert.doesNotMatch(await page.textContent('#recList'), /磁盘编号/);
  });

  test('lines that are no record are named, not listed quietly', async (t) => {
    const page = await openPage(t, { answers: baseAnswers({ list_export_records: { value: { ...records(0), items: [record(1)], total: 3,
      problems: ['第 2 行不是一条恢复记录："files_ok" 不是数字', '第 3 行不是一条恢复记录：不是一个对象'] } },
      bootstrap: { value: { ...(await import('./harness.mjs')).BOOT, elevated: false } } }) });
    await page.waitForFunction(() => !document.getElementById('p0Records').hidden);
    await page.click('#p0Records');
    await page.waitForFunction(() => !document.getElementById('recList').hidden);
    assert.equal(await page.locator('.rec-row').count(), 1);
    assert.equal(await page.textContent('#recCount'), '共 1 条；有记录读不懂，没有列出（第 2 行不是一条恢复记录："files_ok" 不是数字 等）');
  });

  test('an unreadable history says so and keeps the badge it had', async (t) => {
    const page = await openPage(t, { answers: baseAnswers({ list_export_records: { seq: [{ value: records(3) }, { reject: '读不到 export-records.jsonl：权限不够' }] },
      bootstrap: { value: { ...(await import('./harness.mjs')).BOOT, elevated: false } } }) });
    await page.waitForFunction(() => !document.getElementById('recordsCount').hidden);
    await page.click('#p0Records');
    await page.waitForFunction(() => !document.getElementById('recEmpty').hidden);
    assert.equal(await page.toastText(), '记录读不出来：读不到 export-records.jsonl：权限不够');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('recEmptyTitle').textContent, document.getElementById('recEmptyWhy').textContent,
      document.getElementById('recordsCount').textContent, document.getElementById('p0Records').hidden]),
      ['恢复记录读不出来', '记录读不出来：读不到 export-records.jsonl：权限不够', '3', false]);
  });

  test('midPath and the date format across a year boundary', async (t) => {
    const page = await openPage(t, { time: new Date('2027-01-01T09:00:00') });
    const got = await page.evaluate(() => [
      fmtWhen('2027-01-01T08:30:12'), fmtWhen('2026-12-31T23:59:00'), fmtWhen('2026-11-27T08:30:12'), fmtWhen('2027-01-05T07:05:00'),
      fmtWhen(''), fmtWhen(null), fmtWhen('昨天下午'),
      midPath('D:\\Backup\\Documents\\recovered-files-from-camera-card\\2026\\photos\\final', 22),
      midPath('/media/u/备份盘/Lumivor恢复/本次恢复 (12)/照片/2026-11/原图', 22),
      midPath('/short/path', 22), midPath('D:\\' + 'x'.repeat(60), 22)
    ]);
    assert.deepEqual(got, ['今天 08:30', '昨天 23:59', '2026 年 11 月 27 日 08:30', '1 月 5 日 07:05', '时间未知', '时间未知', '昨天下午',
      'D:\\Backup\\Documents…\\2026\\photos\\final', '/media/u/备份盘…/照片/2026-11/原图', '/short/path', 'D:\\' + 'x'.repeat(19) + '…' + 'x'.repeat(22)]);
  });

  test('opening goes through path_check; flags, diagnostics and hostile text', async (t) => {
    const evil = { ...record(1), dest_dir: `/media/u/"><img src=x onerror="window.pwned=1">'`, files_failed: 2, verified: false, source: { device_bytes: 0, disk_number: 0 } };
    const page = await openPage(t, { answers: baseAnswers({ list_export_records: { value: { ...records(0), path: '/p/export-records.jsonl', items: [evil, { ...record(2), verified: false }, { ...record(3), verified: undefined }] } },
      path_check: { seq: [{ value: { exists: false, is_dir: false } }, { value: { exists: true, is_dir: true } }] }, open_path: { value: null } }) });
    await page.waitForFunction(() => S.screenName === 'p1');
    await page.click('#recordsBtn');
    await page.waitForFunction(() => !document.getElementById('recList').hidden);
    assert.deepEqual(await page.$$eval('.rec-row', (rs) => rs.map((r) => Array.from(r.querySelectorAll('.rec-flag')).map((f) => f.textContent).join('|'))),
      ['2 个没恢复成功', '有文件没能从卡上读回核对', '']);
    assert.equal(await page.getAttribute('.rec-row .rec-path', 'title'), evil.dest_dir);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await page.click('#recDiag');
    await page.waitForFunction(() => /卡现在不在电脑上/.test(document.querySelector('.rec-row .rec-diag').textContent));
    assert.equal(await page.textContent('#recDiagBox'), '记录文件：/p/export-records.jsonl');
    await page.click('.rec-row [data-act="open"]');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await page.toastText(), '找不到保存文件夹。若位于移动硬盘，请先连接设备。');
    assert.equal((await page.calls('open_path')).length, 0);
    await page.click('.rec-row [data-act="open"]');
    await page.waitForFunction(() => window.__MOCK__.called('open_path').length === 1);
    assert.deepEqual((await page.calls('open_path'))[0].args, { path: evil.dest_dir });
    await page.click('#recBack');
    assert.equal(await page.activeScreen(), 'p1');
  });
});
