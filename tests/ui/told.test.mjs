// What the window tells after a scan ended in a way she did not choose: a pull the engine saw first, a
// resume it refused, a card chosen elsewhere, an image she cannot read. Each scene runs the page through
// the mock host and reads the words and figures she sees.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, baseAnswers, scanStarted } from './harness.mjs';
import { disk, devices, plan, SESSION, previewReport, record, records } from './data.mjs';

useBrowser();

const GiB = 1024 ** 3;
// Her reader holds disk 7; another card (NIKON_A) comes in under a lower number while she works.
const HERS = disk(7, { dev: '/dev/loop7' });
const NIKON = disk(5, { dev: '/dev/loop5', size: 8 * GiB, fingerprint: '0badcafe', partitions: [{ fs: 'vfat', label: 'NIKON_A', letter: null, mount_point: null }] });
const ALIKE = disk(9, { dev: '/dev/loop9', fingerprint: HERS.fingerprint });
const stoppedAt = (percent) => previewReport(40, { scan: { canceled: true, cancel_point_percent: percent, total_files: 40 } });
const done = (over = {}) => ({ session: SESSION, exit_code: 0, canceled: false, low_space: false, stage: '', tail: '', ...over });

function answers(over = {}) {
  return baseAnswers({ list_devices: { value: devices(HERS) }, plan_target: { value: plan() }, start_scan: { value: { target: plan().target } },
    cancel_scan: { value: null }, run_preview: { value: stoppedAt(20) }, resume_scan: { value: { session_live: SESSION } },
    resume_info: { value: { can_resume: true, percent: 20, stopped_percent: 20, elapsed_sec: 100, total: 0, live: [],
      device_bytes: HERS.size, fingerprint: HERS.fingerprint } }, ...over });
}

// Her card (the only one in at first, so chosen without a click) is being scanned.
function scanning(t, over) { return scanStarted(t, answers(over)); }

// Stopped at 20 %, then back on the resume scene from the results.
async function onResumeScene(t, over) {
  const page = await scanning(t, over);
  await page.click('#p2lAction');
  await page.fire('scan-done', done({ canceled: true }));
  await page.waitForFunction(() => S.screenName === 'p3');
  await page.click('#p3Resume');
  await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
  return page;
}

// 继续扫描 on the resume scene, and the engine refused the card in her reader (a card alike put in).
async function refusedResume(t) {
  const page = await onResumeScene(t);
  await page.click('#p2lAction');
  await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 1);
  await page.answer('list_devices', { value: devices(NIKON, HERS) });
  await page.fire('scan-done', done({ exit_code: 6, tail: '[stderr] 插着的这张卡不是扫描的那张，不能续扫' }));
  await page.waitForFunction(() => S.screenName === 'p2pulled');
  await page.settleTasks();
  return page;
}

const texts = (page, ids) => page.evaluate((list) => list.map((id) => {
  const el = document.getElementById(id);
  return el.hidden || el.closest('[hidden]') ? null : el.textContent;
}), ids);

describe('what the window tells', () => {
  const scenes = [
    {
      // The engine ended (code 1) before the card watch looked: its own end says the card went away.
      name: 'a pull the engine saw before the card watch',
      run: async (t) => {
        const page = await scanning(t);
        await page.fire('scan-progress', { t_ms: 1000, mode: 'screen', percent: 20, files_found: 9, phase: null });
        await page.fire('scan-done', done({ exit_code: 1, card_gone: true }));
        await page.waitForFunction(() => S.screenName === 'p2pulled');
        return page;
      },
      screen: 'p2pulled',
      see: { p2pTitle: '存储卡已断开', p2pText: '请插回本次扫描的存储卡。' },
      check: async (page) => assert.equal((await page.calls('run_preview')).length, 0, 'not told as a stop with its results')
    },
    {
      // 选卡 after the refusal: her reader stays chosen, though another card now comes first in the list.
      name: 'the card list after a refused resume',
      run: async (t) => {
        const page = await refusedResume(t);
        await page.click('[data-step="1"]');
        await page.waitForFunction(() => S.screenName === 'p1' && !document.getElementById('p1Scan').disabled);
        return page;
      },
      screen: 'p1',
      check: async (page) => {
        assert.equal(await page.evaluate(() => S.selected.dev), '/dev/loop7');
        assert.equal(await page.getAttribute('.drive-card[data-disk="7"]', 'aria-pressed'), 'true');
      }
    },
    {
      // 选卡, then 扫描, after the refusal: the scan can go on, and the screen offers it.
      name: 'the scan step after a refused resume',
      run: async (t) => {
        const page = await refusedResume(t);
        await page.click('[data-step="1"]');
        await page.waitForFunction(() => S.screenName === 'p1' && !document.getElementById('p1Scan').disabled);
        await page.click('[data-step="2"]');
        await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
        return page;
      },
      screen: 'p2live',
      see: { p2lAction: '继续扫描', p2lTarget: '上次停在 20%：SanDisk SD 卡（32.0 GB，/dev/loop7）', p2lSub: '可从上次停止处继续扫描。' },
      check: async (page) => assert.equal(await page.isEnabled('#p2lAction'), true)
    },
    {
      // She chose another card in step 1, then 继续扫描 in the results: the session's card is taken for it.
      name: '继续扫描 in the results with another card chosen',
      run: async (t) => {
        const page = await scanning(t, { list_devices: { value: devices(HERS) } });
        await page.click('#p2lAction');
        await page.fire('scan-done', done({ canceled: true }));
        await page.waitForFunction(() => S.screenName === 'p3');
        await page.answer('list_devices', { value: devices(NIKON, HERS) });
        await page.click('[data-step="1"]');
        await page.waitForFunction(() => S.screenName === 'p1' && !!document.querySelector('.drive-card[data-disk="5"]'));
        await page.click('.drive-card[data-disk="5"]');
        await page.waitForFunction(() => S.selected.number === 5 && !cardScreen.planInFlight);
        await page.click('[data-step="3"]');
        await page.waitForFunction(() => S.screenName === 'p3');
        await page.click('#p3Resume');
        await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
        return page;
      },
      screen: 'p2live',
      see: { p2lTarget: '上次停在 20%：SanDisk SD 卡（32.0 GB，/dev/loop7）', p2lAction: '继续扫描' }
    },
    {
      // The same with her card out: the scene asks for it, and 继续扫描 stays, looking again.
      name: '继续扫描 in the results with her card out',
      run: async (t) => {
        const page = await scanning(t);
        await page.click('#p2lAction');
        await page.fire('scan-done', done({ canceled: true }));
        await page.waitForFunction(() => S.screenName === 'p3');
        await page.evaluate((d) => { S.selected = d; }, NIKON);
        await page.answer('list_devices', { value: devices(NIKON) });
        await page.click('#p3Resume');
        await page.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
        await page.click('#p2lAction');
        await page.settleTasks();
        return page;
      },
      screen: 'p2live',
      see: { p2lTarget: '上次停在 20%：这张卡', p2lSub: '没找到本次扫描的存储卡。请把它插回，再点「继续扫描」。', p2lAction: '继续扫描' },
      check: async (page) => {
        assert.equal((await page.calls('resume_scan')).length, 0, 'another card is never offered for her scan');
        assert.equal(await page.isEnabled('#p2lAction'), true);
      }
    },
    {
      // A resume the shell only checks: its clock stands until the engine's first record, and a resume
      // refused before one ran for no time at all.
      name: 'the clock of a resume being checked',
      run: async (t) => {
        const page = await onResumeScene(t);
        await page.click('#p2lAction');
        await page.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 1);
        await page.clock.runFor(5000);
        await page.evaluate(() => scanPainter.flush());
        const checking = await page.textContent('#p2lMeta');
        await page.fire('scan-done', done({ exit_code: 6, tail: '[stderr] 插着的这张卡不是扫描的那张，不能续扫' }));
        await page.waitForFunction(() => S.screenName === 'p2pulled');
        page.checking = checking;
        return page;
      },
      screen: 'p2pulled',
      check: async (page) => {
        assert.equal(page.checking, '已用 01:40');
        assert.equal(await page.textContent('#p2lMeta'), '用时 01:40');
      }
    },
    {
      // Elevated, the session names an image file she cannot read: no card to put back, no rights to grant.
      name: 'an image she cannot read',
      run: async (t) => {
        const page = await scanning(t, { run_preview: { value: previewReport(3, { organize: { ok: false, card_problem: true, phase: 'blocked',
          reason: '读不到/home/u/card.img：它不是磁盘列表里的盘，也不是你自己能读的镜像文件。 (os error 13)' } }) } });
        await page.fire('scan-done', done());
        await page.waitForFunction(() => S.screenName === 'p3loading' && !document.getElementById('p3lRetry').hidden);
        return page;
      },
      screen: 'p3loading',
      see: { p3lTitle: '读不了这次扫描的镜像文件', p3lText: '读不到/home/u/card.img：它不是磁盘列表里的盘，也不是你自己能读的镜像文件。' },
      check: async (page) => assert.doesNotMatch(await page.textContent('[data-screen="p3loading"]'), /授权|插回/)
    },
    {
      // The history's diagnostics name her card, not the twin the engine refused for that session: her card
      // came back under another number than the record's.
      name: 'the history beside a refused twin',
      run: async (t) => {
        const page = await refusedResume(t);
        await page.answer('list_devices', { value: devices(HERS, ALIKE) });
        await page.answer('list_export_records', { value: { ...records(1), items: [record(1, { source: { device_bytes: HERS.size, disk_number: 3,
          fingerprint: HERS.fingerprint, session_created_at: '' } })] } });
        await page.evaluate((d) => { scanScreen.refused.cards = [d]; }, ALIKE);
        await page.evaluate(() => openRecords());
        await page.waitForFunction(() => !document.getElementById('recList').hidden);
        await page.click('#recDiag');
        await page.waitForFunction(() => /loop/.test(document.getElementById('recList').textContent));
        return page;
      },
      check: async (page) => assert.equal((await page.textContent('.rec-row .rec-diag')).split(' · ')[1], '/dev/loop7')
    }
  ];
  for (const s of scenes) {
    test(s.name, async (t) => {
      const page = await s.run(t);
      if (s.screen) assert.equal(await page.activeScreen(), s.screen);
      if (s.see) {
        const ids = Object.keys(s.see);
        assert.deepEqual(Object.fromEntries((await texts(page, ids)).map((v, i) => [ids[i], v])), s.see);
      }
      if (s.check) await s.check(page);
      assert.deepEqual(page.errors, []);
    });
  }
});
