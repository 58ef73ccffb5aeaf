import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { useBrowser, openPage, baseAnswers } from './harness.mjs';
import { disk, devices, plan, SESSION, previewReport } from './data.mjs';

useBrowser();

// The shell's own words for a device list that ran past its limit, as it answers every command that
// needed the list.
const TIMED_OUT = /kDeviceListTimedOut =\s*"([^"]+)"/.exec(
  fs.readFileSync(new URL('../../shell/runner/enginerun.h', import.meta.url), 'utf8'))[1];

// The shell's refusal of a plan for a card the system has mounted.
const CARD_MOUNTED = /kChosenCardMounted =\s*"([^"]+)"\s*"([^"]+)"/.exec(
  fs.readFileSync(new URL('../../shell/runner/devicelist.h', import.meta.url), 'utf8')).slice(1).join('');

// The words the page shows where something went wrong, each as it happens: what happened and what she
// can do, without the system's error numbers (they stay in the shell's log) or the programs' names.

function answers(over = {}) {
  return baseAnswers({ list_devices: { value: devices(disk(1)) }, plan_target: { value: plan() }, start_scan: { value: { target: plan().target } },
    cancel_scan: { value: null }, run_preview: { value: previewReport(20) }, check_recover: { value: { ok: true, kind: 'ok' } },
    export_files: { value: { code: 0, ok: 20, count: 20, failed: [], actual_dest: plan().target, bytes: 1 } },
    resume_info: { value: { can_resume: true, percent: 40, elapsed_sec: 100, total: 0, live: [] } }, ...over });
}

async function ready(t, over) {
  const page = await openPage(t, { answers: answers(over) });
  await page.waitForFunction(() => S.screenName === 'p1' && !!S.plan);
  return page;
}

// Straight on the preview of a made-up session, with every file picked.
async function atPreview(t, over) {
  const page = await ready(t, over);
  await page.evaluate(([rep, session]) => { S.session = session; S.preview = rep; S.pickFor = session; S.unpicked = new Set(); goPreview(); },
    [previewReport(20), SESSION]);
  await page.waitForFunction(() => S.screenName === 'p3');
  return page;
}

const done = (over = {}) => ({ session: SESSION, exit_code: 0, canceled: false, low_space: false, stage: '', tail: '', ...over });

async function scanEnded(t, over, d = done()) {
  const page = await ready(t, over);
  await page.click('#p1Scan');
  await page.waitForFunction(() => S.scanning && !!S.watchdog);
  await page.fire('scan-done', d);
  return page;
}

describe('words that mislead', () => {
  const NUMBERS = /os error|GetLastError|PhysicalDrive|错误 \d|\(\d+\)/;

  test('an organize step blocked by a card that went away mid-scan', async (t) => {
    const reason = '读不到这张卡：它不在电脑上了，可能已经被拔出。请把卡插回电脑，再试一次。 (os error 2)';
    const page = await scanEnded(t, { run_preview: { value: { ...previewReport(0), organize: { ok: false, phase: 'blocked', card_problem: true, reason } } } });
    await page.waitForFunction(() => S.screenName === 'p3loading' && document.getElementById('p3lTitle').textContent !== '正在整理扫描结果');
    assert.equal(await page.textContent('#p3lTitle'), '请插回本次扫描的存储卡。');
    assert.equal(await page.textContent('#p3lText'), '读不到这张卡：它不在电脑上了，可能已经被拔出。请把卡插回电脑，再试一次。');
  });

  // Rejections and failed rows as the shell and the engine word them, numbers and all.
  const rows = [
    { name: 'a full save place while recovering: the failed row', failed: '写目标失败：保存位置空间不足，这个文件没写完。请腾出空间或换一个位置，再恢复一次。 (os error 28)',
      row: '写目标失败：保存位置空间不足，这个文件没写完。请腾出空间或换一个位置，再恢复一次。' },
    { name: 'a save place that went read-only: the failed row', failed: '写目标失败：保存位置变成了只读，写不进去了（它可能被拔出，或者出了错）。请把它重新接好，或换一个位置。 (os error 30)',
      row: '写目标失败：保存位置变成了只读，写不进去了（它可能被拔出，或者出了错）。请把它重新接好，或换一个位置。' },
    { name: 'a read error of the card: the failed row', failed: '读卡失败：卡上第 4096 字节处读不到数据：读写出错，设备可能有坏块或已松动 (os error 5)',
      row: '读卡失败：卡上第 4096 字节处读不到数据：读写出错，设备可能有坏块或已松动' }
  ];
  for (const r of rows) {
    test(r.name, async (t) => {
      const outcome = { code: 1, ok: 19, count: 20, failed: ['f1.jpg'], failed_detail: [{ name: 'f1.jpg', rel: 'f1.jpg', reason: r.failed }],
        actual_dest: plan().target, bytes: 1000, elapsed_ms: 1200 };
      const page = await atPreview(t, { export_files: { value: outcome } });
      await page.evaluate(() => goRecover());
      await page.waitForFunction(() => S.screenName === 'p5done');
      const text = await page.evaluate(() => document.querySelector('#p5dFails .fail-row').textContent);
      assert.equal(text, 'f1.jpg：' + r.row);
      assert.doesNotMatch(text, NUMBERS);
    });
  }

  test('a refused save place before recovering: the shell\'s words without the number', async (t) => {
    const message = '这个位置写不进去（/media/u/备份）：你没有往这个文件夹里存文件的权限 (os error 13)\n\n换一个你自己能存文件的文件夹，或者换一块硬盘。';
    const page = await atPreview(t, { check_recover: { value: { ok: false, kind: 'target', message } } });
    await page.evaluate(() => goRecover());
    await page.waitForFunction(() => document.querySelector('.overlay.active') !== null);
    assert.equal(await page.textContent('#pbTitle'), '现在没法恢复');
    assert.equal(await page.textContent('#pbBody'), '这个位置写不进去（/media/u/备份）：你没有往这个文件夹里存文件的权限\n\n换一个你自己能存文件的文件夹，或者换一块硬盘。');
    assert.equal(await page.textContent('#pbMain'), '换个位置');
  });

  // The save disk unplugged after the scan: nothing was cleaned, and plugging it back in is what helps,
  // both before the recovery and when it starts.
  for (const at of ['check_recover', 'export_files']) {
    test('the save disk unplugged before 恢复所选文件: ' + at, async (t) => {
      const gone = '保存扫描结果的盘不见了（/media/u/备份/Lumivor恢复），可能被拔出了。扫描结果还在那块盘上：请把它插回电脑，再点「重试」。';
      const page = await atPreview(t, { [at]: { reject: gone } });
      await page.evaluate(() => goRecover());
      await page.waitForFunction(() => document.querySelector('.overlay.active') !== null);
      assert.equal(await page.textContent('#pbTitle'), '保存位置的盘不见了');
      assert.equal(await page.textContent('#pbBody'), gone);
      assert.equal(await page.textContent('#pbMain'), '重试');
      await page.answer(at, answers()[at]);
      await page.click('#pbMain');
      await page.waitForFunction(() => S.screenName === 'p5done');
    });
  }

  test('the card she chose, mounted to save on, is in use, not gone', async (t) => {
    const page = await ready(t);
    await page.click('.drive-card[data-disk="1"]');
    await page.answer('list_devices', { value: devices(disk(1, { in_use: 'mounted', fingerprint: null, partitions: [] })) });
    await page.click('#p1Refresh');
    await page.waitForFunction(() => !document.getElementById('p1Empty').hidden);
    const text = await page.textContent('#p1Empty');
    assert.match(text, /^你选的SanDisk SD 卡（\/dev\/sdb，32\.0 GB）还插着，但现在被系统挂载着在用/);
    assert.match(text, /请在文件管理器里弹出（卸载）它，再点「重新检测」/);
    assert.doesNotMatch(text, /已经不在了/);
    // Really gone: said so.
    await page.answer('list_devices', { value: devices() });
    await page.click('#p1Refresh');
    await page.waitForFunction(() => /已经不在了/.test(document.getElementById('p1Empty').textContent));
  });

  // A scan that could not open the card: the engine's words name the card, the dialog says what to do.
  test('a scan start that found no card', async (t) => {
    const tail = '=== salvor scan ===\n无法识别源设备: 读不到这张卡：它不在电脑上了，可能已经被拔出。请把卡插回电脑，再试一次。 (os error 2)\n';
    const page = await scanEnded(t, {}, done({ session: null, exit_code: 1, tail }));
    await page.waitForFunction(() => document.querySelector('.overlay.active') !== null);
    assert.equal(await page.textContent('#pbTitle'), '扫描未能启动');
    assert.equal(await page.textContent('#pbBody'), '未检测到存储卡。请插入存储卡后重试。');
  });

  // An export the engine refused before its first file reaches the page as the shell's rejection: the
  // engine's message with its mark and the system's number. Only the shell's own failure to start the
  // engine is a missing engine.
  const refusals = [
    { name: 'the card pulled while the recovery was being prepared',
      reject: '✗ 读不到源设备（卡插着吗？）：/dev/sdb\n读不到这张卡（/dev/sdb）：它不在电脑上了，可能已经被拔出。请把卡插回电脑，再试一次。 (os error 2)',
      title: '请插回本次扫描的存储卡。', says: '它不在电脑上了', second: '返回选卡' },
    { name: 'a file of the session that cannot be opened',
      reject: '✗ 读源文件失败: 打开失败 /home/u/s/recovered.1/a.jpg: 找不到这个文件或文件夹 (os error 2)',
      title: '恢复未能启动', says: '读源文件失败: 打开失败 /home/u/s/recovered.1/a.jpg: 找不到这个文件或文件夹', second: '关闭' },
    { name: 'the engine that would not start', reject: '启动导出失败：找不到这个文件或文件夹 (os error 2)',
      title: '恢复未能启动', says: '恢复组件无法启动，请重新安装软件。', second: '关闭', reinstall: true }
  ];
  for (const r of refusals) {
    test('a recovery refused before its first file: ' + r.name, async (t) => {
      const page = await atPreview(t, { export_files: { reject: r.reject } });
      await page.evaluate(() => goRecover());
      await page.waitForFunction(() => document.querySelector('.overlay.active') !== null);
      assert.equal(await page.textContent('#pbTitle'), r.title);
      const body = await page.textContent('#pbBody');
      assert.ok(body.includes(r.says), body);
      assert.equal(/重新安装/.test(body), !!r.reinstall, body);
      assert.doesNotMatch(body, /✗|os error/);
      assert.equal(await page.textContent('#pbSecond'), r.second);
    });
  }

  // The card pulled before the recovery: the engine names it twice, once in its own words (源设备, 卡插着吗,
  // 扫描时的那张卡（现在不在电脑上）) and once plainly. She reads it once, plainly, whichever way it comes.
  const GONE = '读不到源设备（卡插着吗？）：扫描时的那张卡（现在不在电脑上）\n读不到这张卡：它不在电脑上了，可能已经被拔出。请把卡插回电脑，再试一次。 (os error 6)';
  const goneWays = [
    { name: 'the check before recovering', over: { check_recover: { value: { ok: false, kind: 'card', message: GONE + '\n\n恢复要回卡上按地址重新读一遍，所以卡必须插着。' } } } },
    { name: 'the recovery refused before its first file', over: { export_files: { reject: '✗ ' + GONE } } },
    { name: 'the recovery that read nothing', over: { export_files: { value: { code: 1, ok: 0, count: 20, failed: [], failed_detail: [], kind: 'card', stderr: '✗ ' + GONE } } } }
  ];
  for (const w of goneWays) {
    test('the card gone before recovering, said once: ' + w.name, async (t) => {
      const page = await atPreview(t, w.over);
      await page.evaluate(() => goRecover());
      await page.waitForFunction(() => document.querySelector('.overlay.active') !== null);
      assert.equal(await page.textContent('#pbTitle'), '请插回本次扫描的存储卡。');
      const body = await page.textContent('#pbBody');
      assert.match(body, /^读不到这张卡：它不在电脑上了，可能已经被拔出。/);
      assert.doesNotMatch(body, /源设备|卡插着吗|os error/);
      assert.equal(body.split('不在电脑上').length - 1, 1, body);
    });
  }

  // A device name is a name she types or looks for: wherever a sentence holding one wraps, the name stays
  // on one line, in any browser engine (the window's breaks after a "/" where Chromium does not). Each
  // place is tried with the name at every point of a line, `pre` moving it along.
  const NAMED = '刚才试的SanDisk SD 卡（/dev/loop11，32.0 GB）和扫描的那张卡看起来一样，还插着一张一样的卡（/dev/nvme0n1）。';
  const places = [
    { name: 'the card-removed screen', show: async (pre, said) => showPulled('存储卡已断开', pre + said, null), el: '#p2pText' },
    { name: 'the problem dialog', show: async (pre, said) => showProblem({ title: '扫描未能启动', body: pre + said, mainText: '重试', secondText: '关闭' }), el: '#pbBody' },
    { name: 'a toast', show: async (pre, said) => toast(pre + said), el: '#toast' },
    { name: 'the save place hint', show: async (pre, said) => { hideOverlays(); showScreen('p1', 1); showDestHint(pre + said); }, el: '#p1DestHintText' },
    { name: 'the card area', show: async (pre) => {
      hideOverlays();
      showScreen('p1', 1);
      S.selected = { number: 9, size: 1024 ** 3, fingerprint: 'f9', vendor: pre + '牌', model: 'Card', is_removable: true, dev: '/dev/loop11', partitions: [] };
      S.pickedByUser = true;
      await loadDevices();
    }, el: '#p1Empty' },
    { name: 'the organizing screen', show: async (pre, said) => organizeFailed('请插回本次扫描的存储卡。', pre + said, 'sd'), el: '#p3lText' }
  ];
  for (const w of places) {
    test('a device name never breaks: ' + w.name, async (t) => {
      const page = await ready(t);
      const split = await page.evaluate(async ([show, el, said]) => {
        const place = eval('(' + show + ')'), found = [];
        for (let k = 0; k < 50; k++) {
          await place('一'.repeat(k), said);
          const box = document.querySelector(el);
          const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
          let text = '';
          const nodes = [];
          for (let n; (n = walker.nextNode());) { nodes.push([n, text.length]); text += n.data; }
          const names = [...text.matchAll(/\/dev\/[a-z0-9]+/g)];
          if (!names.length) found.push(k + ': no name in ' + text);
          for (const m of names) {
            const at = (i) => { const [n, from] = nodes.filter(([, f]) => f <= i).pop(); return [n, i - from]; };
            const [first] = at(m.index);
            const [last, end] = at(m.index + m[0].length - 1);
            const range = document.createRange();
            range.setStart(...at(m.index));
            range.setEnd(last, end + 1);
            const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
            const kept = first === last && getComputedStyle(first.parentElement).whiteSpace === 'nowrap' && first.data.indexOf(m[0]) >= 0;
            if (tops.size > 1 || !kept) found.push(k + ': ' + m[0]);
          }
        }
        return [...new Set(found.map((f) => f.replace(/^\d+: /, '')))];
      }, [w.show.toString(), w.el, NAMED]);
      assert.deepEqual(split, []);
    });
  }

  // She chose a save folder on the card itself, which mounted it: the card screen says it is in use,
  // and nothing beside it still says it went away.
  test('a save folder picked on her own card, which mounted it', async (t) => {
    const page = await ready(t, { pick_folder: { value: '/media/u/CANON/照片' } });
    await page.click('.drive-card[data-disk="1"]');
    await page.waitForFunction(() => !!S.plan && !cardScreen.planInFlight);
    await page.answer('plan_target', { reject: '你选的那张卡已经不在这个位置了（可能被拔出，或插回后换了位置）。请点「重新检测」，再选一次要扫描的卡。' });
    await page.answer('list_devices', { value: devices(disk(1, { in_use: 'mounted', fingerprint: null, partitions: [] })) });
    await page.click('#p1DestPick');
    await page.waitForFunction(() => !S.plan && !cardScreen.planInFlight);
    await page.click('#p1Refresh');
    await page.waitForFunction(() => !document.getElementById('p1Empty').hidden);
    assert.match(await page.textContent('#p1Empty'), /还插着，但现在被系统挂载着在用/);
    const shown = await page.evaluate(() => document.querySelector('[data-screen="p1"]').innerText);
    assert.doesNotMatch(shown, /不在这个位置|已经不在了/);
  });

  // Picking the folder mounted the card, and the shell refused the plan for it: the card row above the
  // refusal says what the refusal says, not the 未挂载 of the list from before.
  test('a card the folder chooser mounted is not still called 未挂载', async (t) => {
    const unmounted = disk(1, { partitions: [{ fs: 'vfat', label: 'CANON', letter: null, start_lba: 2048, sectors: 1000, mount_point: null }] });
    const page = await ready(t, { list_devices: { value: devices(unmounted) }, pick_folder: { value: '/media/u/CANON/照片' } });
    assert.match(await page.textContent('.drive-card[data-disk="1"] .drive-meta'), /未挂载/);
    await page.answer('plan_target', { reject: CARD_MOUNTED });
    await page.answer('list_devices', { value: devices(disk(1, { in_use: 'mounted', fingerprint: null, partitions: [] })) });
    await page.click('#p1DestPick');
    await page.waitForFunction(() => (window.__MOCK__.called('plan_target').length === 2 && !cardScreen.planInFlight));
    await page.settleTasks();
    const shown = await page.evaluate(() => document.querySelector('[data-screen="p1"]').innerText);
    assert.doesNotMatch(shown, /未挂载|未检测到/);
    assert.equal(shown.split('挂载着在用').length - 1, 1, shown);
    assert.match(await page.textContent('#p1Empty'), /还插着，但现在被系统挂载着在用/);
  });

  // A card reader that keeps the device list waiting: each place that needed the list says the computer
  // took too long and what to do, never the shell's bare word for it.
  const slowList = [
    { name: 'the card list', over: { list_devices: { reject: TIMED_OUT } }, where: '#toast', says: '读不到设备列表：' + TIMED_OUT },
    { name: 'the save folder\'s plan', over: { plan_target: { reject: TIMED_OUT } }, where: '#p1DestHintText', says: TIMED_OUT }
  ];
  for (const r of slowList) {
    test('a device list past its limit: ' + r.name, async (t) => {
      const page = await openPage(t, { answers: answers(r.over) });
      await page.waitForFunction(() => S.screenName === 'p1' && !cardScreen.planInFlight);
      await page.waitForFunction((sel) => document.querySelector(sel).textContent !== '', r.where);
      const text = await page.textContent(r.where);
      assert.equal(text, r.says);
      assert.match(text, /时间太长/);
      assert.match(text, /再试一次；如果总是这样，请把卡拔出来，再重新插上。$/);
      assert.doesNotMatch(text, /超时/);
    });
  }

  // A start that failed leaves no screen saying the scan runs under the dialog that says it did not start.
  test('a scan that did not start: nothing under the dialog says it is scanning', async (t) => {
    const page = await ready(t, { start_scan: { reject: TIMED_OUT } });
    await page.click('#p1Scan');
    await page.waitForFunction(() => document.querySelector('.overlay.active') !== null);
    assert.equal(await page.textContent('#pbTitle'), '扫描未能启动');
    assert.equal(await page.textContent('#pbBody'), TIMED_OUT);
    const under = await page.evaluate(() => document.querySelector('.screen.active').innerText + document.getElementById('header').innerText);
    assert.doesNotMatch(under, /正在扫描|停止扫描/);
    await page.answer('start_scan', { value: { target: plan().target } });
    await page.click('#pbMain');
    await page.waitForFunction(() => S.scanning && S.screenName === 'p2live');
  });

  // A second recovery of the same results into the same folder: the files already there are kept, and
  // the new copies take numbered names, which the result says.
  test('a second recovery into the same folder says its copies have numbered names', async (t) => {
    const renamed = [{ name: 'f0001000_1.jpg', rel: 'recovered.1/f0001000.jpg' }, { name: 'f0001001_1.jpg', rel: 'recovered.1/f0001001.jpg' }];
    const page = await atPreview(t, { export_files: { value: { code: 0, ok: 20, count: 20, failed: [], actual_dest: plan().target, bytes: 1,
      manifest: plan().target + '/export-manifest_1.json', renamed } } });
    await page.evaluate(() => goRecover());
    await page.waitForFunction(() => S.screenName === 'p5done');
    assert.equal(await page.evaluate(() => document.getElementById('p5dRenamed') && document.getElementById('p5dRenamed').hidden), false);
    assert.equal(await page.textContent('#p5dRenamed'),
      '2 个文件在文件夹里已有同名的文件，存成了加编号的名字（如 f0001000_1.jpg），已有的文件没有被覆盖。');
    // A recovery without such names says nothing of them.
    await page.answer('export_files', { value: { code: 0, ok: 20, count: 20, failed: [], actual_dest: plan().target, bytes: 1 } });
    await page.evaluate(() => { goPreview(); });
    await page.waitForFunction(() => S.screenName === 'p3');
    await page.evaluate(() => goRecover());
    await page.waitForFunction(() => S.screenName === 'p5done' && window.__MOCK__.called('export_files').length === 2);
    assert.equal(await page.isHidden('#p5dRenamed'), true);
  });

  test('step 4 closed while files were found but not yet shown, and when none were', async (t) => {
    const why = (page) => page.evaluate(() => stepModel(3)[3].why);
    const page = await ready(t);
    await page.evaluate((s) => { S.session = s; S.preview = null; S.lastFiles = 12; }, SESSION);
    assert.equal(await why(page), '先到「预览」看一下找到的文件，再选要恢复的');
    await page.evaluate(() => { S.preview = { files: [], summary: { cleaned_total: 0 } }; S.lastFiles = 0; });
    assert.equal(await why(page), '这次没有找到可以恢复的文件');
  });
});

describe('where a scan stopped and where it goes on', () => {
  const scenes = [
    // A reader pulled at 11 % before the last run had begun its search: the resume starts over, and the
    // scene says both where it stopped and that it starts over.
    { name: 'a resume that starts over says where the scan stopped',
      scan: { canceled: false, cut_short: true, cancel_point_percent: 11.2, total_files: 0 },
      info: { can_resume: true, percent: 0, stopped_percent: 11.2, from_start: true, elapsed_sec: 60, total: 0, live: [] },
      end: { exit_code: 1 }, note: '扫描在 11% 处停止。续扫会从头开始。',
      target: '上次停在 11%：SanDisk SD 卡（32.0 GB，/dev/sdb）', sub: '续扫会从头开始：上次还没开始逐个扇区地查找文件。', at: 11.2, meta: '上次扫了 01:00 · 还剩约 89% 没扫' },
    // Stopped at 99 %, with a file the run left unfinished at 70 %: the stop is 99 %, the resume 70 %.
    { name: 'a scan stopped at 99 % is said to have stopped there',
      scan: { canceled: true, cancel_point_percent: 98.8, total_files: 20 },
      info: { can_resume: true, percent: 70, stopped_percent: 98.8, from_start: false, elapsed_sec: 600, total: 0, live: [] },
      end: { canceled: true }, note: '扫描在 99% 处停止。续扫会从 70% 处接着找。',
      target: '上次停在 99%：SanDisk SD 卡（32.0 GB，/dev/sdb）', sub: '续扫会从 70% 处接着找：那里有一个上次没扫完的文件。', at: 98.8, meta: '上次扫了 10:00 · 还剩约 1% 没扫' },
    // Pulled at 30 % before PhotoRec wrote where it was: the resume starts over, said without a second
    // number that runs against the first.
    { name: 'a resume from the start after a pull says it starts over',
      scan: { canceled: false, cut_short: true, cancel_point_percent: 30.2, total_files: 20 },
      info: { can_resume: true, percent: 0, stopped_percent: 30.2, from_start: false, elapsed_sec: 60, total: 0, live: [] },
      end: { exit_code: 1 }, note: '扫描在 30% 处停止。续扫会从头开始。',
      target: '上次停在 30%：SanDisk SD 卡（32.0 GB，/dev/sdb）', sub: '续扫会从头开始：上次停下时还没记下扫到了哪里。', at: 30.2, meta: '上次扫了 01:00 · 还剩约 70% 没扫' },
    // Stopped at 7 %, resumed and stopped again before the resumed run noted any position: the engine
    // reports that run's stop as 0 %, while its break point is still at 7 %, where the next resume goes on.
    { name: 'a resumed run stopped before its first position keeps the stop point',
      scan: { canceled: true, cancel_point_percent: 0, total_files: 20 },
      info: { can_resume: true, percent: 7, stopped_percent: 0, from_start: false, elapsed_sec: 60, total: 0, live: [] },
      end: { canceled: true }, note: '扫描在 7% 处停止。',
      target: '上次停在 7%：SanDisk SD 卡（32.0 GB，/dev/sdb）', sub: '可从上次停止处继续扫描。', at: 7, meta: '上次扫了 01:00 · 还剩约 93% 没扫' },
  ];
  for (const c of scenes) {
    test(c.name, async (t) => {
      const page = await scanEnded(t, { run_preview: { value: previewReport(20, { scan: c.scan }) }, resume_info: { value: c.info } }, done(c.end));
      await page.waitForFunction(() => S.screenName === 'p3');
      await page.settleTasks();
      assert.equal(await page.textContent('#p3CancelText'), c.note);
      await page.click('#p3Resume');
      await page.waitForFunction(() => S.screenName === 'p2live');
      assert.equal(await page.textContent('#p2lTarget'), c.target);
      assert.equal(await page.textContent('#p2lSub'), c.sub);
      // One figure for where it stopped: the ring, what is left and what was read say the title's.
      assert.equal(await page.textContent('#p2lPct'), c.target.match(/\d+%/)[0]);
      assert.equal(await page.textContent('#p2lMeta'), c.meta);
      assert.equal(await page.textContent('#p2lScanned'), await page.evaluate((at) => humanSize(Math.round(S.selected.size * at / 100)), c.at));
    });
  }
});
