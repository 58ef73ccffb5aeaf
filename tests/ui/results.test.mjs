import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, baseAnswers, scanStarted } from './harness.mjs';
import { disk, devices, plan, liveRecord, SESSION, previewReport, notAsScanned } from './data.mjs';

useBrowser();

function answers(over = {}) {
  return baseAnswers({ list_devices: { value: devices(disk(1)) }, plan_target: { value: plan() }, start_scan: { value: { target: plan().target } },
    cancel_scan: { value: null }, run_preview: { value: previewReport(150) }, resume_info: { value: { can_resume: true, percent: 40, elapsed_sec: 100, total: 0, live: [] } },
    ...over });
}
function scanning(t, over) { return scanStarted(t, answers(over)); }
const done = (over = {}) => ({ session: SESSION, exit_code: 0, canceled: false, low_space: false, stage: '', tail: '', ...over });

describe('scan end', () => {
  const rows = [
    { name: 'code 6 without a session', d: done({ session: null, exit_code: 6, tail: 'x\n[stderr] 插着的这张卡不是扫描的那张，不能续扫：断点属于 0a1b2c3d（32.0 GB），当前是 0f0f0f0f（32.0 GB）\n' }),
      screen: 'p1', toast: '插着的这张卡不是扫描的那张，没法接着扫，请回上一步重新选卡', overlay: null },
    { name: 'code 7', d: done({ session: null, exit_code: 7, tail: '续扫失败 photorec.ses 缺失' }),
      screen: 'p1', toast: '上次的断点信息不在了，没法接着扫：续扫失败 photorec.ses 缺失，请回上一步重新选卡', overlay: null },
    { name: 'no session, permission tail', d: done({ session: null, exit_code: 1, tail: '✗ 需要管理员权限' }),
      screen: 'p1', overlay: 'problem', body: '读取存储卡需要管理员权限。请在系统弹出的授权窗口中确认。' },
    { name: 'no session, card tail', d: done({ session: null, exit_code: 1, tail: 'Error: cannot open device' }),
      screen: 'p1', overlay: 'problem', body: '未检测到存储卡。请插入存储卡后重试。' },
    { name: 'no session, plain tail', d: done({ session: null, exit_code: 1, tail: 'bye' }), screen: 'p1', overlay: 'problem', body: '' },
    { name: 'exit 0', d: done(), screen: 'p3' },
    { name: 'exit 1', d: done({ exit_code: 1 }), screen: 'p3' },
    { name: 'exit null', d: done({ exit_code: null }), screen: 'p3' }
  ];
  for (const r of rows) {
    test(r.name, async (t) => {
      const page = await scanning(t);
      await page.fire('scan-done', r.d);
      await page.waitForFunction((s) => S.screenName === s, r.screen);
      await page.settleTasks();
      assert.equal(await page.evaluate(() => S.scanning), false);
      if (r.toast) assert.equal(await page.toastText(), r.toast);
      if (r.overlay !== undefined) assert.equal(await page.activeOverlay(), r.overlay);
      if (r.body !== undefined) {
        assert.equal(await page.textContent('#pbTitle'), '扫描未能启动');
        assert.equal(await page.textContent('#pbBody'), r.body);
      }
    });
  }

  test('a save place the engine refuses before scanning: its own words, and a way to pick another', async (t) => {
    const words = ['没法确认保存位置不是原来那张卡', '', '你要保存的位置：/home/u/Lumivor恢复/本次恢复', '出问题的设备：/dev/sdb',
      '读不到保存位置所在磁盘的设备标识。', '', '为稳妥起见，这一单先不写。请换一块**容量明显不同**的其他盘保存，例如：', '    - /media/u/备份（剩 80.0 GB）'];
    const tail = ['=== salvor scan ===', '源设备  : /dev/sdb', ...words.map((w) => '[stderr] ' + w)].join('\n');
    const page = await scanning(t, { pick_folder: { value: null } });
    await page.fire('scan-done', done({ session: null, exit_code: 3, tail }));
    await page.waitForFunction(() => S.screenName === 'p1');
    await page.settleTasks();
    assert.equal(await page.activeOverlay(), 'problem');
    assert.equal(await page.textContent('#pbTitle'), '这个位置不能保存找回的文件');
    assert.equal(await page.textContent('#pbBody'), words.join('\n').replace(/\*\*/g, ''));
    assert.equal(await page.textContent('#pbBody strong'), '容量明显不同');
    assert.equal(await page.textContent('#p1DestHintText'), words[0]);
    await page.click('#pbMain');
    await page.waitForFunction(() => window.__MOCK__.called('pick_folder').length === 1);
  });

  test('a low-space stop: note on the organizing screen and on the preview', async (t) => {
    const page = await scanning(t, { run_preview: { defer: true }, resume_info: { value: { can_resume: false } } });
    await page.fire('scan-done', done({ exit_code: 1, low_space: true }));
    await page.waitForFunction(() => S.screenName === 'p3loading');
    assert.equal(await page.textContent('#p3lNote'), '空间不足，已停止扫描。');
    await page.settle('run_preview', { value: previewReport(20, { scan: { canceled: true, cancel_point_percent: 50, total_files: 20 } }) });
    await page.waitForFunction(() => S.screenName === 'p3');
    assert.equal(await page.textContent('#p3CancelText'), '空间不足，已停止扫描。');
    assert.equal(await page.isVisible('#p3Resume'), false);
  });
});

// The scan screen counts what PhotoRec found; a file it then threw away as broken is not in the results.
// The user deleted 11 photos and sees 10: the difference is said, in one sentence.
describe('counts from the scan to the results', () => {
  const rows = [
    { name: 'a file rejected as broken', found: 11, files: 10,
      note: '扫描时找到 11 个文件，其中 1 个已经损坏、无法恢复，没有列在这里。', total: '已选 10 个文件' },
    { name: 'counts that agree', found: 10, files: 10, note: null, total: '已选 10 个文件' },
    { name: 'the results list more than the last count', found: 8, files: 10, note: null, total: '已选 10 个文件' },
    { name: 'every file broken', found: 3, files: 0, advice: '扫描时找到的 3 个文件都已经损坏，无法恢复。' }
  ];
  for (const r of rows) {
    test(r.name, async (t) => {
      const page = await scanning(t, { run_preview: { value: previewReport(r.files) } });
      for (let i = 0; i < r.found; i++) await page.fire('scan-live', liveRecord(i));
      await page.fire('scan-progress', { mode: 'screen', percent: 99.8, files_found: r.found, phase: null });
      await page.evaluate(() => scanPainter.flush());
      assert.equal(await page.textContent('#p2lCount'), String(r.found));
      await page.fire('scan-done', done());
      await page.waitForFunction(() => S.screenName === 'p3' || S.screenName === 'p3empty');
      await page.settleTasks();
      if (r.advice) {
        assert.equal(await page.activeScreen(), 'p3empty');
        assert.equal(await page.textContent('#p3eAdvice'), r.advice);
        return;
      }
      assert.equal(await page.isVisible('#p3CountNote') ? await page.textContent('#p3CountText') : null, r.note);
      assert.equal(await page.textContent('#p3Total'), r.total);
      assert.equal(await page.textContent('#p3CleanText'), '已筛除 0 项');
    });
  }

  test('the sentence belongs to its session: another one, organized again, says nothing', async (t) => {
    const page = await scanning(t, { run_preview: { value: previewReport(10) } });
    await page.fire('scan-progress', { mode: 'screen', percent: 50, files_found: 11, phase: null });
    await page.evaluate(() => scanPainter.flush());
    await page.fire('scan-done', done());
    await page.waitForFunction(() => S.screenName === 'p3');
    assert.equal(await page.isVisible('#p3CountNote'), true);
    await page.evaluate((other) => { S.session = other; S.preview = null; return goPreview(); }, SESSION + 'x');
    await page.waitForFunction(() => S.screenName === 'p3');
    assert.equal(await page.isVisible('#p3CountNote'), false);
  });
});

describe('organizing', () => {
  const TWO_ALIKE = '有 2 块盘都和这次扫描的那张卡一模一样：/dev/sdb、/dev/sdc。\n请只留下原来那张卡，把其他几块拔下来，再试一次。';
  const rows = [
    { name: 'disk full', a: { reject: '预览失败：写缩略图失败 (os error 112)' }, title: '扫描结果尚未整理完成。', text: '请释放保存位置所在磁盘的空间。' },
    { name: 'no space left', a: { reject: '读不到预览报告 x：No space left on device' }, title: '扫描结果尚未整理完成。', text: '请释放保存位置所在磁盘的空间。' },
    { name: 'a session path holding 112', a: { reject: '预览失败：/home/u/.lvwork/20261112-101112-11211200/x 打不开' }, title: '扫描结果尚未整理完成。', text: '' },
    { name: 'card problem', a: { value: previewReport(3, { organize: { ok: false, card_problem: true, phase: 'blocked' } }) }, title: '请插回本次扫描的存储卡。', text: '', mark: 'sd' },
    { name: 'two cards alike', a: { value: previewReport(3, { organize: { ok: false, card_problem: true, phase: 'blocked', reason: TWO_ALIKE } }) }, title: '请插回本次扫描的存储卡。', text: TWO_ALIKE, mark: 'sd' },
    // Hers may be the card in, written since: not asked for as if it were out.
    { name: 'a card alike not as scanned', a: { value: previewReport(3, { organize: { ok: false, card_problem: true, phase: 'blocked', reason: notAsScanned('/dev/sdb') } }) },
      title: '插着的卡和扫描时不一样', text: notAsScanned('/dev/sdb'), mark: 'sd' },
    { name: 'not complete', a: { value: previewReport(3, { organize: { ok: false, card_problem: false } }) }, title: '扫描结果尚未整理完成。', text: '' }
  ];
  for (const r of rows) {
    test(r.name, async (t) => {
      const page = await scanning(t, { run_preview: r.a });
      await page.fire('scan-done', done());
      await page.waitForFunction(() => !document.getElementById('p3lRetry').hidden);
      assert.equal(await page.textContent('#p3lTitle'), r.title);
      assert.equal(await page.textContent('#p3lText'), r.text);
      assert.equal(await page.evaluate(() => S.preview), null);
      // Waiting for the user stands still; the card to put back shows the card.
      assert.equal(await page.evaluate(() => !!document.querySelector('#p3lIcon .spin')), false);
      assert.equal(await page.getAttribute('#p3lIcon', 'data-mark'), r.mark || 'warn');
    });
  }

  // The files of a large report are sorted out in tasks of their own after it came: a new scan started
  // in between must keep its screen, and the report shows once sorted out with every count whole.
  test('a new scan started while a large report is sorted out keeps the scan screen', async (t) => {
    const page = await scanning(t, { run_preview: { defer: true } });
    await page.fire('scan-done', done());
    await page.waitForFunction(() => S.screenName === 'p3loading');
    await page.evaluate((r) => {
      window.__MOCK__.settle('run_preview', { value: r });
      // A message to the page is a task of its own, taken before the first slice of the sorting out.
      const channel = new MessageChannel();
      return new Promise((go) => { channel.port1.onmessage = () => { startScan(); go(); }; channel.port2.postMessage(null); });
    }, previewReport(3000));
    await page.waitForFunction(() => S.scanning && !!S.watchdog);
    await page.settleTasks();
    await page.evaluate(() => new Promise((r) => nextTask().then(r)));
    assert.equal(await page.evaluate(() => S.screenName), 'p2live');
    assert.equal(await page.evaluate(() => S.preview), null);
    assert.deepEqual(page.errors, []);
  });

  test('a large report: the tabs and picks count every file it shows, unticked files it no longer shows are left out', async (t) => {
    const rep = previewReport(6000);
    const shown = rep.files.filter((f) => !f.junk && !f.duplicate_of);
    const page = await scanning(t, { run_preview: { value: rep } });
    // Unticked in an earlier organizing of the same session: one file still shown, one now filtered out.
    const junk = rep.files.find((f) => f.junk).rel;
    await page.evaluate(([s, un]) => { S.pickFor = s; S.unpicked = new Set(un); }, [SESSION, [shown[3].rel, junk]]);
    await page.fire('scan-done', done());
    await page.waitForFunction(() => S.screenName === 'p3');
    const count = (type) => shown.filter((f) => f.type === type).length.toLocaleString('en-US');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#p3Tabs .tab')].map((b) => b.textContent)),
      [`照片 ${count('image')}`, `视频 ${count('video')}`, `文档 ${count('doc')}`]);
    assert.equal(await page.textContent('#p3Total'), `已选 ${(shown.length - 1).toLocaleString('en-US')} 个文件`);
    assert.equal(await page.evaluate(() => pickedFiles().length), shown.length - 1);
  });

  const empties = [
    { name: 'empty result of a finished scan', d: done(), scan: { canceled: false }, title: '未找到可恢复的文件', resume: false, rescanSecondary: false },
    { name: 'empty result of a stopped scan', d: done({ exit_code: 0, canceled: true }), scan: { canceled: true, cancel_point_percent: 12 }, title: '扫描已停止，尚未找到文件', resume: true, rescanSecondary: true, probe: { reject: 'x' } },
    { name: 'empty result of a failed scan', d: done({ exit_code: 1 }), scan: { canceled: false }, title: '扫描没有正常完成', resume: false, rescanSecondary: false }
  ];
  for (const e of empties) {
    test(e.name, async (t) => {
      const page = await scanning(t, { run_preview: { value: previewReport(0, { scan: e.scan }) }, ...(e.probe ? { resume_info: e.probe } : {}) });
      await page.fire('scan-done', e.d);
      await page.waitForFunction(() => S.screenName === 'p3empty');
      assert.equal(await page.textContent('#p3eTitle'), e.title);
      assert.equal(await page.isVisible('#p3eResume'), e.resume);
      assert.equal(await page.evaluate(() => document.getElementById('p3eRescan').classList.contains('secondary')), e.rescanSecondary);
    });
  }

  // A card pulled mid-scan and put back: its results offer the same continuation as a stopped scan's, when
  // the engine can go on from where reading stopped.
  const cuts = [
    { name: 'cut short, resumable', probe: { value: { can_resume: true, percent: 8, elapsed_sec: 30, total: 0, live: [] } }, resume: true },
    { name: 'cut short, not resumable', probe: { value: { can_resume: false, reason: '上次的断点文件不在了（可能被清理），只能从头扫' } }, resume: false },
    { name: 'cut short, no answer', probe: { reject: 'x' }, resume: false }
  ];
  for (const c of cuts) {
    test(c.name, async (t) => {
      const scan = { canceled: false, cut_short: true, cancel_point_percent: 8.4, total_files: 10 };
      const page = await scanning(t, { run_preview: { value: previewReport(10, { scan }) }, resume_info: c.probe });
      await page.fire('scan-done', done({ exit_code: 1 }));
      await page.waitForFunction(() => S.screenName === 'p3');
      await page.settleTasks();
      assert.equal(await page.textContent('#p3CancelText'), '扫描在 8% 处停止。');
      assert.equal(await page.isVisible('#p3Resume'), c.resume);
      if (!c.resume) return;
      await page.click('#p3Resume');
      await page.waitForFunction(() => S.screenName === 'p2live');
      assert.equal(await page.textContent('#p2lTarget'), '上次停在 8%：SanDisk SD 卡（32.0 GB，/dev/sdb）');
      assert.equal(await page.textContent('#p2lAction'), '继续扫描');
      assert.equal(await page.textContent('#p2lCount'), '10');
    });
  }

  test('a failed scan with files: the stop note gives the percent it reached', async (t) => {
    const page = await scanning(t, { run_preview: { value: previewReport(10, { scan: { canceled: false, cancel_point_percent: 63.2, total_files: 10 } }) },
      resume_info: { value: { can_resume: false, reason: '上次的断点文件不在了（可能被清理），只能从头扫' } } });
    await page.fire('scan-done', done({ exit_code: 1 }));
    await page.waitForFunction(() => S.screenName === 'p3');
    assert.equal(await page.textContent('#p3CancelText'), '扫描在 63% 处停止。');
  });

  test('one organizing run per session: the step bar joins the run in flight', async (t) => {
    const page = await scanning(t, { run_preview: { defer: true } });
    await page.fire('scan-done', done());
    await page.waitForFunction(() => S.screenName === 'p3loading');
    assert.equal(await page.evaluate(() => !!document.querySelector('#p3lIcon .spin')), true, 'organizing turns');
    await page.evaluate(() => reviewScan());
    await page.evaluate(() => { goPreview(); });
    await page.evaluate(() => retryOrganize());
    assert.equal((await page.calls('run_preview')).length, 1);
    await page.settle('run_preview', { value: previewReport(12) });
    await page.waitForFunction(() => S.screenName === 'p3');
  });

  test('a preview answer that arrives after a new scan started is dropped', async (t) => {
    const page = await scanning(t, { run_preview: { defer: true } });
    await page.fire('scan-done', done());
    await page.waitForFunction(() => S.screenName === 'p3loading');
    await page.evaluate(() => startScan());
    await page.waitForFunction(() => S.scanning && S.screenName === 'p2live');
    await page.settle('run_preview', { value: previewReport(12) });
    await page.settleTasks();
    assert.equal(await page.evaluate(() => [S.screenName, S.preview].join('|')), 'p2live|');
  });

  test('重新扫描 on an empty result whose place is refused shows the card screen with the reason', async (t) => {
    const page = await scanning(t, { run_preview: { value: previewReport(0) } });
    await page.fire('scan-done', done());
    await page.waitForFunction(() => S.screenName === 'p3empty');
    await page.evaluate(() => { S.plan = null; });
    await page.answer('plan_target', { reject: '这个位置空间不足，请换一个文件夹。' });
    await page.click('#p3eRescan');
    await page.waitForFunction(() => S.screenName === 'p1');
    assert.equal(await page.textContent('#p1DestHintText'), '这个位置空间不足，请换一个文件夹。');
    assert.equal((await page.calls('start_scan')).length, 1);
  });

  test('stop note percents', async (t) => {
    const page = await scanning(t);
    const got = await page.evaluate(() => [99.7, -3, null, 42.5].map(stopPointText));
    assert.deepEqual(got, ['扫描在 99% 处停止。', '扫描在 0% 处停止。', '扫描已停止。', '扫描在 43% 处停止。']);
  });

  // A reader pulled at 11 %: PhotoRec ran on over the empty device to 76 %, and the ring followed it. The
  // stop note, the offer and the scene say where the engine goes on from, as the shell reckons it.
  test('a scan cut short by a pulled card says where the engine goes on from, not where PhotoRec ran on to', async (t) => {
    const page = await scanning(t, { run_preview: { value: previewReport(20, { scan: { canceled: false, cut_short: true, cancel_point_percent: 11.2, total_files: 20 } }) },
      resume_info: { value: { can_resume: true, percent: 10.9, elapsed_sec: 300, total: 0, live: [], from_start: false } } });
    await page.fire('scan-progress', { mode: 'screen', percent: 11.2, files_found: 20, phase: null });
    await page.fire('scan-progress', { mode: 'screen', percent: 76.4, files_found: 20, phase: null });
    await page.evaluate(() => scanPainter.flush());
    assert.equal(await page.textContent('#p2lPct'), '76%');
    await page.fire('scan-done', done({ exit_code: 1 }));
    await page.waitForFunction(() => S.screenName === 'p3');
    assert.equal(await page.textContent('#p3CancelText'), '扫描在 11% 处停止。');
    await page.click('#p3Resume');
    await page.waitForFunction(() => S.screenName === 'p2live');
    assert.equal(await page.textContent('#p2lPct'), '11%');
    assert.equal(await page.textContent('#p2lTarget'), '上次停在 11%：SanDisk SD 卡（32.0 GB，/dev/sdb）');
    assert.equal(await page.textContent('#p2lMeta'), '上次扫了 05:00 · 还剩约 89% 没扫');
    assert.equal(await page.textContent('#p2lScanned'), await page.evaluate(() => humanSize(Math.round(S.selected.size * 0.109))));
  });
});

describe('resume', () => {
  const rows = [
    { name: 'resumable', info: { can_resume: true, percent: 37.4, elapsed_sec: 3725, device_bytes: null, total: 0, live: [1, 2, 3, 4, 5].map((i) => liveRecord(i)) },
      // The results showed 150 files: the offer never counts fewer.
      screen: 'p2live', target: '上次停在 37%：SanDisk SD 卡（32.0 GB，/dev/sdb）', meta: '上次扫了 62:05 · 还剩约 63% 没扫', count: '150', action: '继续扫描',
      types: '照片 2 · 视频 1 · 文档 1 · 其他 1 · 其余 145' },
    // Her card is not in: the scene asks for it, and 继续扫描 looks again.
    { name: 'another card', info: { can_resume: true, percent: 10, device_bytes: 123, total: 0, live: [] },
      screen: 'p2live', target: '上次停在 10%：这张卡', meta: '上次扫了 00:00 · 还剩约 90% 没扫', count: '150', action: '继续扫描', types: '',
      sub: '没找到本次扫描的存储卡。请把它插回，再点「继续扫描」。', cells: 0 },
    // What cannot be taken up is said on the results, beside 继续扫描 while the scan may still go on.
    { name: 'not resumable', info: { can_resume: false, reason: '上次已经扫到 99%，剩下这一点点从头扫更快' }, said: '上次已经扫到 99%，剩下这一点点从头扫更快', button: false },
    { name: 'no reason', info: { can_resume: false, reason: '' }, said: '这次没法接着扫，回上一步重新选卡', button: false },
    { name: 'question fails', reject: '找不到上次的扫描会话（可能被清理掉了）', said: '找不到上次的扫描会话（可能被清理掉了）', button: true }
  ];
  for (const r of rows) {
    test(r.name, async (t) => {
      const page = await scanning(t, { resume_info: r.reject ? { reject: r.reject } : { value: r.info },
        run_preview: { value: previewReport(150, { scan: { canceled: true, cancel_point_percent: 37.4, total_files: 150 } }) } });
      await page.fire('scan-done', done({ canceled: true }));
      await page.waitForFunction(() => S.screenName === 'p3');
      await page.evaluate(() => enterResume());
      if (r.said) {
        assert.equal(await page.activeScreen(), 'p3');
        assert.equal(await page.textContent('#p3CancelText'), r.said);
        assert.deepEqual([await page.isVisible('#p3CancelText'), await page.isVisible('#p3Resume')], [true, r.button]);
        return;
      }
      await page.waitForFunction(() => S.screenName === 'p2live');
      if (r.sub) assert.equal(await page.textContent('#p2lSub'), r.sub);
      assert.equal(await page.activeScreen(), r.screen);
      assert.equal(await page.textContent('#p2lTarget'), r.target);
      assert.equal(await page.textContent('#p2lMeta'), r.meta);
      assert.equal(await page.textContent('#p2lCount'), r.count);
      assert.equal(await page.textContent('#p2lAction'), r.action);
      assert.equal(await page.textContent('#p2lTypes'), r.types);
      assert.equal(await page.locator('#p2lGrid .wall-cell:not(.plus)').count(), r.cells === undefined ? 5 : r.cells);
    });
  }

  // A stopped scan that ended with a failure, resumed, and its card pulled during the resumed run. The
  // engine reports the end of the run it was told to stop after the waiting screen came up; the screen
  // stays for the user, and an answer given before that end goes on once it is there. 重试 pressed while
  // the card is still out (`out`: as no list, or listed at another size) keeps waiting and says so; once the
  // card is back, 重试 goes on.
  const pulled = [
    { name: '重试 while the session can go on', press: '#p2pRescan', info: { can_resume: true, percent: 40, elapsed_sec: 100, total: 0, live: [] }, screen: 'p2live', action: '继续扫描' },
    { name: '重试 while the card is still out', press: '#p2pRescan', out: devices(), info: { can_resume: true, percent: 40, elapsed_sec: 100, total: 0, live: [] }, screen: 'p2live', action: '继续扫描' },
    { name: '重试 while another card is in its place', press: '#p2pRescan', out: devices(disk(1, { size: 8 * 1024 ** 3 })), pressFirst: true, info: { can_resume: true, percent: 40, elapsed_sec: 100, total: 0, live: [] }, screen: 'p2live', action: '继续扫描' },
    { name: '重试 before the run has ended', press: '#p2pRescan', pressFirst: true, info: { can_resume: true, percent: 40, elapsed_sec: 100, total: 0, live: [] }, screen: 'p2live', action: '继续扫描' },
    { name: '重试 when it cannot', press: '#p2pRescan', info: { can_resume: false }, screen: 'p1' },
    { name: '查看已找到的文件', press: '#p2pView', info: { can_resume: true, percent: 40, elapsed_sec: 100, total: 0, live: [] }, screen: 'p3', note: false }
  ];
  for (const r of pulled) {
    test('card removed during a resumed scan: ' + r.name, async (t) => {
      const page = await scanning(t, { resume_scan: { value: { session_live: SESSION } },
        run_preview: { value: previewReport(10, { scan: { canceled: false, cancel_point_percent: 40, total_files: 10 } }) } });
      await page.fire('scan-done', done({ exit_code: 1 }));
      await page.waitForFunction(() => S.screenName === 'p3');
      assert.equal(await page.isVisible('#p3CancelNote'), true, 'the failed run says where it stopped');
      await page.evaluate(() => enterResume());
      await page.click('#p2lAction');
      await page.waitForFunction(() => !!S.watchdog);
      assert.deepEqual(await page.evaluate(() => [S.scanning, document.getElementById('p2lAction').textContent,
        [1, 3].map((i) => document.querySelector(`#steps [data-step="${i}"]`).disabled)]), [true, '停止扫描', [true, true]]);
      assert.deepEqual((await page.calls('report_event')).map((c) => c.args.name).filter((n) => n === 'scan'), ['scan'], 'a resume sends no usage event');
      await page.answer('resume_info', { value: r.info });
      await page.answer('watch_card', { value: { present: false } });
      await page.clock.runFor(3100);
      await page.waitForFunction(() => S.screenName === 'p2pulled');
      assert.equal(await page.textContent('#p2pText'), '请插回本次扫描的存储卡。');
      if (r.out) await page.answer('list_devices', { value: r.out });
      else await page.answer('list_devices', { value: devices(disk(1)) });
      if (r.pressFirst) {
        await page.click(r.press);
        await page.settleTasks();
        assert.equal(await page.activeScreen(), 'p2pulled', 'the answer waits for the run to end');
      }
      await page.fire('scan-done', done({ canceled: true }));
      await page.settleTasks();
      if (!r.pressFirst) {
        assert.equal(await page.activeScreen(), 'p2pulled', 'the end of the run leaves the waiting screen up');
        await page.click(r.press);
      }
      if (r.out) {
        await page.waitForFunction(() => document.getElementById('p2pText').textContent !== '请插回本次扫描的存储卡。');
        await page.settleTasks();
        assert.equal(await page.activeScreen(), 'p2pulled', 'the user still waits for the card');
        assert.equal(await page.textContent('#p2pText'), '仍未检测到本次扫描的存储卡。请把它插回，再点「重试」。');
        assert.equal(await page.isEnabled(r.press), true, '重试 can be pressed again');
        await page.answer('list_devices', { value: devices(disk(1)) });
        await page.click(r.press);
      }
      await page.waitForFunction((s) => S.screenName === s, r.screen);
      if (r.action) assert.equal(await page.textContent('#p2lAction'), r.action);
      if (r.note !== undefined) assert.equal(await page.isVisible('#p3CancelNote'), r.note, 'the earlier run\'s failure is not this run\'s');
    });
  }

  // Stopped at 3 % with 96 files: the offer, and the resumed scan, which goes on from a little before the
  // stop and counts the earlier files only as it gets to them, never show less than the results did, and
  // pictures already made stay pictures.
  test('what the user has seen never goes back', async (t) => {
    const wall = [1, 6, 11].map((i) => liveRecord(i, { name: `f000${i}.jpg`, thumb: null }));
    const report = previewReport(96, { scan: { canceled: true, cancel_point_percent: 3.2, total_files: 96 } });
    report.files[0].name = 'f0001.jpg';
    report.files[0].thumb_path = `${SESSION}/thumbs/f0001.jpg.jpg`;
    const page = await scanning(t, { run_preview: { value: report },
      resume_info: { value: { can_resume: true, percent: 3.2, elapsed_sec: 20, total: 69, live: wall, from_start: false } },
      resume_scan: { value: { target: plan().target } } });
    await page.fire('scan-done', done({ canceled: true }));
    await page.waitForFunction(() => S.screenName === 'p3');
    await page.evaluate(() => { S.live = [{ name: 'f0006.jpg', thumb: '/s/thumbs-live/f0006.jpg.jpg' }]; });
    await page.evaluate(() => enterResume());
    assert.equal(await page.textContent('#p2lTarget'), '上次停在 3%：SanDisk SD 卡（32.0 GB，/dev/sdb）');
    assert.equal(await page.textContent('#p2lCount'), '96');
    assert.equal(await page.locator('#p2lGrid .wall-cell canvas.pic').count(), 2, 'the results\' and the wall\'s pictures');
    await page.click('#p2lAction');
    await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 1);
    const shows = async (count) => {
      await page.evaluate(() => scanPainter.flush());
      assert.equal(await page.textContent('#p2lCount'), String(count));
    };
    await page.fire('scan-progress', { mode: 'screen', percent: 0.4, files_found: 0, phase: null });
    await shows(96);
    assert.equal(await page.evaluate(() => Math.round(S.pct)), 3);
    await page.fire('scan-progress', { mode: 'screen', percent: 4.1, files_found: 101, phase: null });
    await shows(101);
    assert.equal(await page.evaluate(() => Math.round(S.pct)), 4);
    await page.fire('scan-progress', { mode: 'screen', percent: 4.3, files_found: 99, phase: null });
    await shows(101);
  });

  // Stopped at 27 % with 3 photos. The engine counts the earlier run's files with the resumed run's; a run
  // that starts over finds those 3 again and records none of them twice, and it reads from the card's
  // start, whatever the scene said of where the last run stopped, at its own pace. `events`: what the run
  // reports a second apart, then the ring, what was read, 已找到, the tally and the time left after it.
  const runs = [
    { name: 'a run that starts over', info: { percent: 0, stopped_percent: 27.3, from_start: false },
      start: ['0%', '0 B', '3', '照片 3'],
      events: [
        [{ percent: 2, files_found: 6 }, [], ['2%', '655.4 MB', '3', '照片 3', '预计剩余 1 分钟']],
        [{ percent: 60, files_found: 16 }, [3, 4, 5, 6, 7, 8, 9, 10, 11, 12], ['60%', '19.2 GB', '13', '照片 13', '正在估算剩余时间']]
      ] },
    { name: 'a run that goes on', info: { percent: 27.3, stopped_percent: 27.3, from_start: false },
      start: ['27%', '8.7 GB', '3', '照片 3'],
      events: [[{ percent: 29, files_found: 4 }, [3], ['29%', '9.3 GB', '4', '照片 4', '预计剩余 1 分钟']],
        [{ percent: 60, files_found: 16 }, [4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15], ['60%', '19.2 GB', '16', '照片 16', '正在估算剩余时间']]] }
  ];
  for (const r of runs) {
    test('a resumed run counts each file once and reads from where it goes on: ' + r.name, async (t) => {
      const photo = (i) => liveRecord(i, { type: 'image', ext: 'jpg', total: i + 1 });
      const page = await scanning(t, { run_preview: { value: previewReport(3, { scan: { canceled: true, cancel_point_percent: 27.3, total_files: 3 } }) },
        resume_info: { value: { can_resume: true, elapsed_sec: 60, total: 3, live: [0, 1, 2].map(photo), ...r.info } },
        resume_scan: { value: { session_live: SESSION } } });
      await page.click('#p2lAction');
      await page.fire('scan-done', done({ canceled: true }));
      await page.waitForFunction(() => S.screenName === 'p3');
      await page.click('#p3Resume');
      await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
      assert.equal(await page.textContent('#p2lPct'), '27%');
      const shown = async () => {
        await page.evaluate(() => scanPainter.flush());
        return page.evaluate(() => ['#p2lPct', '#p2lScanned', '#p2lCount', '#p2lTypes'].map((id) => $(id).textContent).concat(S.etaText));
      };
      await page.click('#p2lAction');
      await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 1);
      assert.deepEqual((await shown()).slice(0, 4), r.start, 'at the start');
      for (const [progress, found, want] of r.events) {
        // The engine numbers its records on from the earlier run's total, counting the files found again.
        const base = r.info.percent > 0 ? 0 : 3;
        await page.evaluate((recs) => recs.forEach((x) => window.__MOCK__.emit('scan-live', x)),
          found.map((i) => liveRecord(i, { type: 'image', ext: 'jpg', total: base + i + 1 })));
        await page.clock.runFor(1000);
        await page.fire('scan-progress', { mode: 'screen', phase: null, ...progress });
        assert.deepEqual(await shown(), want, `at ${progress.percent} %`);
      }
    });
  }

  test('a failed resume start keeps the scene; pressing again calls resume_scan again', async (t) => {
    const page = await scanning(t, { resume_scan: { reject: '启动扫描失败（salvor）：x' } });
    await page.fire('scan-done', done());
    await page.waitForFunction(() => S.screenName === 'p3');
    await page.evaluate(() => enterResume());
    await page.click('#p2lAction');
    await page.waitForFunction(() => document.getElementById('p2lAction').textContent === '继续扫描');
    assert.equal(await page.toastText(), '没能接上断点：启动扫描失败（salvor）：x');
    assert.deepEqual(await page.evaluate(() => [1, 3].map((i) => document.querySelector(`#steps [data-step="${i}"]`).disabled)), [false, false],
      'cards and preview are open again once the resume has failed');
    await page.click('#p2lAction');
    await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 2);
    assert.deepEqual((await page.calls('resume_scan'))[0].args,
      { device: '\\\\.\\PhysicalDrive1', session: SESSION, card: { fingerprint: disk(1).fingerprint, size: disk(1).size } });
  });
  // Stopped with 3 files, all recovered; the resume finds 5. Step 4 then recovers what the session holds
  // now, and neither it nor its tip speaks of the 3 before.
  test('a resume after a recovery: step 4 and its tip describe this session\'s files', async (t) => {
    const exported = (n) => ({ value: { code: 0, ok: n, count: n, bytes: n * 1024 * 1024, failed: [], failed_detail: [], actual_dest: plan().target, stderr: '' } });
    const page = await scanning(t, { run_preview: { value: previewReport(3, { scan: { canceled: true, cancel_point_percent: 40, total_files: 3 } }) },
      check_recover: { value: { ok: true, kind: 'ok' } }, export_files: exported(3), resume_scan: { value: { session_live: SESSION } } });
    await page.click('#p2lAction');
    await page.fire('scan-done', done({ canceled: true }));
    await page.waitForFunction(() => S.screenName === 'p3');
    await page.click('#p3Recover');
    await page.waitForFunction(() => S.screenName === 'p5done');
    assert.deepEqual([await page.textContent('#p5dTitle'), await page.textContent('#p5dOkRate')], ['已恢复 3 个文件', '全部通过']);
    await page.click('[data-step="3"]');
    await page.waitForFunction(() => S.screenName === 'p3');
    assert.equal(await page.getAttribute('[data-step="4"]', 'title'), '查看恢复结果：已恢复 3 个文件');
    await page.click('#p3Resume');
    await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
    await page.answer('run_preview', { value: previewReport(5) });
    await page.answer('export_files', exported(5));
    await page.click('#p2lAction');
    await page.waitForFunction(() => S.scanning && !!S.watchdog);
    await page.fire('scan-done', done());
    await page.waitForFunction(() => S.screenName === 'p3');
    assert.equal(await page.getAttribute('[data-step="4"]', 'title'), '回到「恢复」');
    await page.click('[data-step="4"]');
    await page.waitForFunction(() => S.screenName === 'p5done' && window.__MOCK__.called('export_files').length === 2);
    assert.equal((await page.calls('export_files'))[1].args.files.length, 5);
    assert.deepEqual([await page.textContent('#p5dTitle'), await page.textContent('#p5dOkRate')], ['已恢复 5 个文件', '全部通过']);
  });

  // The resume scene of a stopped scan whose card the shell refuses (by default: no longer finds under the
  // number the page gave), with `list` the disks in now.
  async function resumeWith(t, list, refusal = '你选的那张卡已经不在这个位置了（可能被拔出，或插回后换了位置）。请点「重新检测」，再选一次要扫描的卡。') {
    const page = await scanning(t, { resume_scan: { reject: refusal } });
    await page.fire('scan-done', done({ canceled: true }));
    await page.waitForFunction(() => S.screenName === 'p3');
    await page.evaluate(() => enterResume());
    await page.answer('list_devices', { value: list });
    return page;
  }

  // 继续扫描 pressed on that scene, and refused by the shell.
  async function refusedResume(t, list, refusal) {
    const page = await resumeWith(t, list, refusal);
    await page.click('#p2lAction');
    await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 1 && S.scanAction === 'resume');
    return page;
  }

  // 继续扫描 pressed again, after a refusal, and the engine started this time (its end is still to come).
  async function resumeAgain(page) {
    await page.answer('resume_scan', { value: { session_live: SESSION } });
    await page.click('#p2lAction');
    await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 2);
  }

  // The shell refuses a resume whose card is no longer under the number the page gave, or is held by the
  // system. The whole scene is repainted: nothing on it says a scan runs, and the way on it names is on it
  // (the shell's words name the card screen's 「重新检测」).
  const refusals = [
    { name: 'the card is still out', list: devices(), line: '没找到本次扫描的存储卡。请把它插回，再点「继续扫描」。', dev: '/dev/sdb' },
    { name: 'the card is back under a new number', list: devices(disk(4, { fingerprint: disk(1).fingerprint })),
      line: '插着一张和本次扫描的存储卡一样的卡。点「继续扫描」，先核对它是不是扫描的那张，是才接着扫。', again: '\\\\.\\PhysicalDrive4', dev: '/dev/sde' },
    { name: 'the card is held by another program', list: devices(disk(1, { in_use: 'exclusive', fingerprint: null, partitions: [] })), dev: '/dev/sdb',
      refusal: '你选的那张卡还插着，但现在被系统占用着（在别处挂载，或被别的程序独占），这时不能扫描它。请先让系统放开它，再点「重新检测」。',
      line: '没能接上断点：你选的那张卡还插着，但现在被系统占用着（在别处挂载，或被别的程序独占），这时不能扫描它。请先让系统放开它，再点「继续扫描」。' }
  ];
  for (const r of refusals) {
    test('a refused resume repaints its screen: ' + r.name, async (t) => {
      const page = await refusedResume(t, r.list, r.refusal);
      await page.settleTasks();
      const seen = await page.evaluate(() => ['p2lTarget', 'p2lSub', 'p2lMeta', 'p2lAction', 'p2lLive'].map((id) => document.getElementById(id).textContent));
      assert.deepEqual(seen, [`上次停在 40%：SanDisk SD 卡（32.0 GB，${r.dev}）`, r.line, '上次扫了 01:40 · 还剩约 60% 没扫', '继续扫描', '扫描已停止']);
      assert.equal(await page.isEnabled('#p2lAction'), true);
      assert.equal(await page.isVisible('#p2lRotator'), false);
      assert.doesNotMatch(await page.textContent('[data-screen="p2live"]'), /正在扫描|重新检测|停止扫描/);
      if (!r.again) return;
      await resumeAgain(page);
      assert.equal((await page.calls('resume_scan'))[1].args.device, r.again);
    });
  }

  // While the page asks where the refused card went, she goes on to the files found: what the resume
  // scene would have said of the card is not said over that screen, and the card chosen stays.
  test('a refused resume says nothing over the screen she went on to', async (t) => {
    const page = await resumeWith(t, devices());
    await page.answer('list_devices', { defer: true });
    await page.click('#p2lAction');
    await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 1 && window.__MOCK__.pending.length === 1);
    await page.click('[data-step="3"]');
    await page.waitForFunction(() => S.screenName === 'p3');
    await page.settle('list_devices', { value: devices(disk(4, { fingerprint: disk(1).fingerprint })) });
    await page.settleTasks();
    assert.equal(await page.evaluate(() => S.screenName), 'p3');
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('show')), false);
    assert.equal(await page.evaluate(() => S.selected.number), 1);
  });

  // A card alike put in after the pull: the page offers it to the engine and never says the scanned card
  // was found; the engine's answer, that it holds other photos, is what she reads, on the screen that
  // waits for the right card.
  test('a card alike is not called found before the engine agrees', async (t) => {
    const page = await refusedResume(t, devices(disk(4, { fingerprint: disk(1).fingerprint })));
    await page.settleTasks();
    const said = async () => (await page.textContent('body')) + (await page.evaluate(() => (document.querySelector('.toast') || {}).textContent || ''));
    assert.doesNotMatch(await said(), /找到它|已经找到|是同一张/);
    await resumeAgain(page);
    await page.fire('scan-done', done({ exit_code: 6, canceled: false,
      tail: '[stderr] 插着的这张卡不是扫描的那张，不能续扫：它和扫描的那张卡一样大、格式也一样，但卡上的内容和扫描时记下的对不上' }));
    await page.waitForFunction(() => S.screenName === 'p2pulled');
    await page.settleTasks();
    assert.equal(await page.textContent('#p2pTitle'), '插着的这张卡不是扫描的那张');
    assert.match(await page.textContent('#p2pText'), /请插回扫描的那张卡/);
    assert.equal(await page.evaluate(() => S.session), SESSION);
    assert.doesNotMatch(await said(), /找到它|已经找到/);
    // The hint to press 继续扫描 was answered by the press: it no longer stands beside the refusal.
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('show')), false);
  });

  // The engine found the card alike not as the scan found it: another card, or hers written since. The
  // title claims neither, the words say both ways on, and 重试 with it still in says the same.
  test('a card alike not as scanned is not called another card', async (t) => {
    const page = await refusedResume(t, devices(disk(4, { fingerprint: disk(1).fingerprint })));
    await resumeAgain(page);
    await page.fire('scan-done', done({ exit_code: 6, canceled: false,
      tail: '[stderr] ' + notAsScanned('/dev/sdd') + '\n[stderr] 所以不能续扫。\n[stderr] 把原来那张卡插回来再继续，或者选「从头重新扫描」。' }));
    for (const again of [false, true]) {
      if (again) await page.click('#p2pRescan');
      await page.waitForFunction(() => S.screenName === 'p2pulled' && !document.getElementById('p2pRescan').disabled);
      await page.settleTasks();
      assert.equal(await page.textContent('#p2pTitle'), '插着的卡和扫描时不一样');
      const text = await page.textContent('#p2pText');
      assert.match(text, /要么它是另一张一样的卡，要么它就是扫描的那张卡/);
      assert.match(text, /没有从它读取任何文件。请插回扫描的那张卡，再点「重试」；如果插着的就是那张卡，请回到第一步重新扫描它。$/);
    }
    assert.equal((await page.calls('resume_scan')).length, 2, 'the refused card is not tried again');
  });

  // The card alike the engine refused is taken out and hers put in its place, under the same number (a
  // reader keeps its disk while cards are swapped in it): the refusal was of the card that went, and 重试
  // offers the card in to the engine.
  test('a refused card seen gone: the card put in its place goes to the engine', async (t) => {
    const page = await refusedResume(t, devices(disk(4, { fingerprint: disk(1).fingerprint })));
    await resumeAgain(page);
    await page.fire('scan-done', done({ exit_code: 6, canceled: false, tail: '[stderr] ' + notAsScanned('/dev/sde') }));
    await page.waitForFunction(() => S.screenName === 'p2pulled' && !document.getElementById('p2pRescan').disabled);
    assert.equal(await page.textContent('#p2pTitle'), '插着的卡和扫描时不一样');
    await page.answer('watch_card', { value: { present: false } });
    await page.clock.runFor(1100);
    await page.settleTasks();
    await page.answer('watch_card', { value: { present: true } });
    await page.clock.runFor(1100);
    await page.click('#p2pRescan');
    await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
    await page.click('#p2lAction');
    await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 3);
    assert.equal((await page.calls('resume_scan'))[2].args.device, '\\\\.\\PhysicalDrive4');
  });

  // The same, swapped faster than the page looks (a list that takes seconds on a busy computer): the
  // kernel's count of what the reader holds tells the card in from the refused one.
  test('a refused card swapped unseen: the card put in its place goes to the engine', async (t) => {
    const alike = (media) => devices(disk(4, { fingerprint: disk(1).fingerprint, media }));
    const page = await refusedResume(t, alike(8));
    await resumeAgain(page);
    await page.fire('scan-done', done({ exit_code: 6, canceled: false, tail: '[stderr] ' + notAsScanned('/dev/sde') }));
    await page.waitForFunction(() => S.screenName === 'p2pulled' && !document.getElementById('p2pRescan').disabled);
    await page.answer('list_devices', { value: alike(9) });
    await page.click('#p2pRescan');
    await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
    await page.click('#p2lAction');
    await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 3);
    assert.equal((await page.calls('resume_scan'))[2].args.device, '\\\\.\\PhysicalDrive4');
  });

  // Of two cards alike she picked the wrong one, and the engine refused it: the choice comes back with
  // the card still to try, and neither 重试 nor 继续扫描 offers the refused card again.
  const refusedOnce = (page) => page.fire('scan-done', done({ exit_code: 6, canceled: false,
    tail: '[stderr] 插着的这张卡不是扫描的那张，不能续扫：它和扫描的那张卡一样大、格式也一样，但卡上的内容和扫描时记下的对不上' }));
  async function wrongOfTwo(t) {
    const fp = disk(1).fingerprint;
    const page = await resumeWith(t, devices(disk(3, { fingerprint: fp }), disk(4, { fingerprint: fp })));
    await page.click('#p2lAction');
    await page.waitForFunction(() => S.screenName === 'p2pulled');
    assert.notEqual(await page.textContent('#p2pTitle'), '存储卡已断开', 'both cards are in');
    await page.click('#p2pCards .drive-card[data-disk="4"]');
    await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
    await resumeAgain(page);
    await refusedOnce(page);
    await page.waitForFunction(() => S.screenName === 'p2pulled' && !document.getElementById('p2pCards').hidden);
    return page;
  }
  const resumedOn = async (page) => (await page.calls('resume_scan')).slice(2).map((c) => c.args.device);

  test('a card alike refused by the engine: the choice comes back without it, and 重试 tries the other', async (t) => {
    const page = await wrongOfTwo(t);
    const said = (await page.textContent('#p2pTitle')) + (await page.textContent('#p2pText'));
    assert.doesNotMatch(said, /存储卡已断开|请插回/, 'her card is in');
    assert.deepEqual(await page.$$eval('#p2pCards .drive-card', (cs) => cs.map((c) => c.dataset.disk)), ['3']);
    await page.click('#p2pRescan');
    await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
    await page.click('#p2lAction');
    await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 3);
    assert.deepEqual(await resumedOn(page), ['\\\\.\\PhysicalDrive3']);
  });

  test('a card alike refused by the engine is not tried again by 继续扫描, nor while it is the only one in', async (t) => {
    const page = await wrongOfTwo(t);
    // From the results and back to the resume scene: 继续扫描 brings the choice, not the refused card.
    await page.click('#p2pView');
    await page.waitForFunction(() => S.screenName === 'p3');
    await page.evaluate(() => enterResume());
    await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
    await page.click('#p2lAction');
    await page.waitForFunction(() => S.screenName === 'p2pulled');
    assert.deepEqual(await page.$$eval('#p2pCards .drive-card', (cs) => cs.map((c) => c.dataset.disk)), ['3']);
    // Hers pulled out, only the refused one in: she is asked for hers, and 重试 tries nothing.
    await page.answer('list_devices', { value: devices(disk(4, { fingerprint: disk(1).fingerprint })) });
    await page.click('#p2pRescan');
    await page.waitForFunction(() => document.getElementById('p2pCards').hidden);
    assert.match(await page.textContent('#p2pText'), /请插回/);
    // Put back, under a number of its own: that one is tried.
    await page.answer('list_devices', { value: devices(disk(4, { fingerprint: disk(1).fingerprint }), disk(7, { fingerprint: disk(1).fingerprint })) });
    await page.click('#p2pRescan');
    await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
    await page.click('#p2lAction');
    await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 3);
    assert.deepEqual(await resumedOn(page), ['\\\\.\\PhysicalDrive7']);
  });

  // The engine refused the card a resume was offered and ended before it named the session. Nothing after
  // that scans a card she did not choose for it: the page says why, keeps her session, and 重试 goes back
  // to the resume (of the card she then picks). `again`: 重试 brings the resume scene with that card.
  const refusedRuns = [
    { name: 'a card it could not open', code: 1, again: true,
      tail: '=== salvor scan ===\n[stderr] 无法识别源设备: 读不到这张卡（/dev/sdb）：它不在电脑上了，可能已经被拔出。请把卡插回电脑，再试一次。 (os error 6)',
      says: '无法识别源设备: 读不到这张卡（/dev/sdb）：它不在电脑上了，可能已经被拔出。请把卡插回电脑，再试一次。' },
    { name: 'a disk it will not read', code: 1, again: true,
      tail: '[stderr] 打开会话失败: 不能从这里读：/dev/sdb\n[stderr] 系统正占用着这块盘（它在别处挂载着，或被别的程序独占）。',
      says: '打开会话失败: 不能从这里读：/dev/sdb\n系统正占用着这块盘（它在别处挂载着，或被别的程序独占）。' },
    { name: 'an end that says nothing', code: 1, again: true, tail: '=== salvor scan ===', says: '这次没有接着扫，也没有从这张卡读取任何文件。' },
    { name: 'another card, without the session', code: 6, again: false,
      tail: '[stderr] 插着的这张卡不是扫描的那张，不能续扫：断点属于 0a1b2c3d（32.0 GB），当前是 0f0f0f0f（32.0 GB）', title: '插着的这张卡不是扫描的那张' }
  ];
  for (const r of refusedRuns) {
    test('a resume the engine refused before naming its session: ' + r.name, async (t) => {
      const page = await scanning(t, { resume_scan: { value: { session_live: SESSION } } });
      await page.click('#p2lAction');
      await page.fire('scan-done', done({ canceled: true }));
      await page.waitForFunction(() => S.screenName === 'p3');
      await page.evaluate(() => enterResume());
      await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
      await page.click('#p2lAction');
      await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 1 && !!S.watchdog);
      await page.fire('scan-done', done({ session: null, exit_code: r.code, tail: r.tail }));
      await page.waitForFunction(() => S.screenName === 'p2pulled');
      await page.settleTasks();
      assert.equal(await page.activeOverlay(), null, 'no dialog offers a fresh scan');
      assert.equal(await page.evaluate(() => S.session), SESSION, 'her stopped session stays');
      if (r.says) assert.equal(await page.textContent('#p2pText'), r.says);
      if (r.title) assert.equal(await page.textContent('#p2pTitle'), r.title);
      assert.equal(await page.isVisible('#p2pView'), true, 'what was found can still be seen');
      await page.click('#p2pRescan');
      if (r.again) {
        await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
        await page.click('#p2lAction');
        await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 2);
        assert.equal((await page.calls('resume_scan'))[1].args.session, SESSION);
      } else {
        await page.waitForFunction(() => !document.getElementById('p2pRescan').disabled);
        await page.settleTasks();
        assert.equal(await page.activeScreen(), 'p2pulled');
        assert.equal((await page.calls('resume_scan')).length, 1, 'the refused card is not tried again');
      }
      assert.equal((await page.calls('start_scan')).length, 1, 'only the first scan was ever started');
    });
  }

  // 重新扫描 of an empty result scans the card chosen; the card the engine just refused was chosen to resume
  // on, not to be scanned: she is taken to the cards, where she sees which one she starts.
  test('a card alike refused by the engine is not scanned afresh by 重新扫描', async (t) => {
    const page = await wrongOfTwo(t);
    await page.answer('run_preview', { value: previewReport(0, { scan: { canceled: true, cancel_point_percent: 40, total_files: 0 } }) });
    await page.click('#p2pView');
    await page.waitForFunction(() => S.screenName === 'p3empty');
    await page.click('#p3eRescan');
    await page.waitForFunction(() => S.screenName === 'p1');
    await page.settleTasks();
    assert.equal((await page.calls('start_scan')).length, 1, 'only the first scan was ever started');
    assert.equal(await page.evaluate(() => S.session), SESSION, 'her stopped session stays');
  });

  // Put back beside a card alike: the card-removed screen lists both, and her click is the card resumed.
  test('a refused resume with two cards alike in asks which one', async (t) => {
    const fp = disk(1).fingerprint;
    const page = await resumeWith(t, devices(disk(3, { fingerprint: fp }), disk(4, { fingerprint: fp })));
    await page.click('#p2lAction');
    await page.waitForFunction(() => S.screenName === 'p2pulled');
    assert.equal(await page.textContent('#p2pText'), '插着 2 张和本次扫描的SanDisk SD 卡（32.0 GB）一模一样的卡，分不出哪张是本次扫描的。请点一下本次扫描的那张。');
    assert.deepEqual(await page.$$eval('#p2pCards .drive-card', (cs) => cs.map((c) => c.dataset.disk)), ['3', '4']);
    await page.click('#p2pCards .drive-card[data-disk="4"]');
    await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
    await resumeAgain(page);
    assert.equal((await page.calls('resume_scan'))[1].args.device, '\\\\.\\PhysicalDrive4');
  });
});
