// What a screen draws while nothing on it changes: no animation may run there, since every running one
// has the web view draw frames for as long as the screen stays up.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, baseAnswers } from './harness.mjs';
import { disk, devices, plan, liveRecord, SESSION, previewReport } from './data.mjs';

useBrowser();

const done = { session: SESSION, exit_code: 0, canceled: false, low_space: false, stage: '', tail: '' };

function answers(over = {}) {
  return baseAnswers({ list_devices: { value: devices(disk(1)) }, plan_target: { value: plan() }, start_scan: { value: { target: plan().target } },
    cancel_scan: { value: null }, run_preview: { value: previewReport(150) }, resume_info: { value: { can_resume: false } },
    check_recover: { value: { ok: true, kind: 'ok' } },
    export_files: { value: { code: 0, ok: 143, count: 143, bytes: 734003200, failed: [], failed_detail: [], actual_dest: plan().target, stderr: '', elapsed_ms: 22000 } },
    ...over });
}

// The animations running now, by name, and those started since watchStarts(); transitions started by the
// last change get the time to end first.
async function running(page) {
  await page.waitForTimeout(600);
  // A transition ends by itself; on a loaded machine the last change's may still be on its way.
  await page.waitForFunction(() => !document.getAnimations().some((a) => a.playState === 'running' && a.transitionProperty),
    null, { timeout: 5000 }).catch(() => {});
  return page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running')
    .map((a) => a.animationName || a.transitionProperty).concat(window.__started || []));
}

// What turns, turns in steps: a frame for each step, not sixty a second.
function stepped(page) {
  return page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running')
    .map((a) => getComputedStyle(a.effect.target).animationTimingFunction));
}

function watchStarts(page) {
  return page.evaluate(() => {
    window.__started = [];
    for (const type of ['transitionrun', 'animationstart']) {
      document.addEventListener(type, (e) => window.__started.push(e.animationName || e.propertyName + ' on #' + e.target.closest('[id]').id));
    }
  });
}

async function scanning(page) {
  await page.waitForFunction(() => !document.getElementById('p1Scan').disabled);
  await page.click('#p1Scan');
  await page.waitForFunction(() => S.scanning && !!S.watchdog);
}

describe('nothing moves where nothing changes', () => {
  const cases = [
    { name: 'a scan between two whole percents, files coming in', screen: 'p2live', run: async (page) => {
      await page.fire('scan-progress', { mode: 'screen', percent: 40.1, files_found: 3, phase: null });
      await page.waitForTimeout(600);
      await watchStarts(page);
      for (let i = 0; i < 6; i++) {
        await page.fire('scan-live', liveRecord(i));
        await page.fire('scan-progress', { mode: 'screen', percent: 40.15 + i / 20, files_found: 4 + i, phase: null });
        await page.clock.runFor(250);
      }
    } },
    { name: 'a scan without a percentage, looked at again after its end', screen: 'p2live', run: async (page) => {
      await page.fire('scan-progress', { mode: 'estimate', percent: null, files_found: 2, phase: '启动中' });
      await page.fire('scan-done', done);
      await page.waitForFunction(() => S.screenName === 'p3');
      await page.click('#steps [data-step="2"]');
    } },
    { name: 'organizing that failed', screen: 'p3loading', over: { run_preview: { reject: '整理失败' } }, run: async (page) => {
      await page.fire('scan-done', done);
      await page.waitForFunction(() => !document.getElementById('p3lRetry').hidden);
    } },
    { name: 'the preview grid', screen: 'p3', run: async (page) => {
      await page.fire('scan-done', done);
      await page.waitForFunction(() => S.screenName === 'p3');
    } },
    { name: 'the result of a recovery', screen: 'p5done', run: async (page) => {
      await page.fire('scan-done', done);
      await page.waitForFunction(() => S.screenName === 'p3');
      await page.click('#p3Recover');
      await page.waitForFunction(() => S.screenName === 'p5done');
    } }
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await openPage(t, { answers: answers(c.over) });
      await scanning(page);
      await c.run(page);
      assert.equal(await page.evaluate(() => S.screenName), c.screen);
      assert.deepEqual(await running(page), []);
      assert.deepEqual(page.errors, []);
    });
  }

  test('while it runs, the ring turns without a percentage and the recovery shows it is working', async (t) => {
    const page = await openPage(t, { answers: answers({ export_files: { never: true } }) });
    await scanning(page);
    await page.fire('scan-progress', { mode: 'estimate', percent: null, files_found: 2, phase: '启动中' });
    assert.deepEqual(await running(page), ['ringspin']);
    assert.deepEqual(await stepped(page), ['steps(8)']);
    await page.fire('scan-done', done);
    await page.waitForFunction(() => S.screenName === 'p3');
    await page.click('#p3Recover');
    await page.waitForFunction(() => S.screenName === 'p5run');
    assert.deepEqual(await running(page), ['spin']);
    assert.deepEqual(await stepped(page), ['steps(8)']);
  });

  test('a second of scan events draws the scan screen once, with the newest of them', async (t) => {
    const page = await openPage(t, { answers: answers() });
    await scanning(page);
    await page.fire('scan-progress', { mode: 'screen', percent: 10, files_found: 1, phase: null });
    assert.equal(await page.textContent('#p2lPct'), '10%', 'the first event after a quiet second draws at once');
    await page.evaluate(() => {
      window.__draws = 0;
      new MutationObserver(() => { window.__draws++; }).observe(document.querySelector('[data-screen="p2live"]'), { subtree: true, childList: true, characterData: true, attributes: true });
    });
    for (let i = 1; i <= 10; i++) {
      await page.fire('scan-live', liveRecord(i, { total: i + 1 }));
      await page.fire('scan-progress', { mode: 'screen', percent: 10 + i, files_found: i + 1, phase: null });
      await page.clock.runFor(100);
    }
    assert.equal(await page.evaluate(() => window.__draws), 1);
    assert.deepEqual(await page.evaluate(() => [$('#p2lPct').textContent, $('#p2lCount').textContent, $$('#p2lGrid .wall-cell:not(.plus)').length]), ['20%', '11', 10]);
  });
});
