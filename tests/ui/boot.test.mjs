import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, baseAnswers, BOOT } from './harness.mjs';

useBrowser();

async function waitScreen(page) {
  await page.waitForFunction(() => !!document.querySelector('.screen.active'));
  return page.activeScreen();
}

describe('boot', () => {
  const cases = [
    { agreed: true, elevated: true, screen: 'p1', overlay: null, header: true },
    { agreed: true, elevated: false, screen: 'p0', overlay: null, header: false },
    { agreed: false, elevated: true, screen: 'p0', overlay: 'firstrun', header: false },
    { agreed: false, elevated: false, screen: 'p0', overlay: 'firstrun', header: false }
  ];
  for (const c of cases) {
    test(`consent ${c.agreed}, elevated ${c.elevated} → ${c.screen}${c.overlay ? ' + ' + c.overlay : ''}`, async (t) => {
      const page = await openPage(t, { answers: baseAnswers({ bootstrap: { value: { ...BOOT, agreement_accepted: c.agreed, elevated: c.elevated } } }) });
      assert.equal(await waitScreen(page), c.screen);
      assert.equal(await page.activeOverlay(), c.overlay);
      assert.equal(await page.evaluate(() => !document.getElementById('header').classList.contains('hidden')), c.header);
      const listens = (await page.calls('listen')).map((x) => x.args);
      assert.deepEqual(listens, ['scan-progress', 'scan-live', 'scan-done', 'export-progress']);
      const launches = (await page.calls('report_event')).filter((x) => x.args.name === 'launch');
      assert.equal(launches.length, c.agreed ? 1 : 0, 'no usage report before consent');
      assert.deepEqual(page.errors, []);
    });
  }

  test('the launch report goes out once consent is stored, not before', async (t) => {
    const page = await openPage(t, { answers: baseAnswers({ bootstrap: { value: { ...BOOT, agreement_accepted: false } }, accept_agreement: { defer: true } }) });
    await waitScreen(page);
    await page.check('#frAgree');
    await page.click('#frGo');
    await page.settleTasks();
    assert.equal((await page.calls('report_event')).length, 0);
    await page.settle('accept_agreement', { value: null });
    await page.settleTasks();
    assert.deepEqual((await page.calls('report_event')).map((c) => c.args), [{ name: 'launch' }]);
    assert.equal(await page.activeOverlay(), null);
    assert.equal(await page.evaluate(() => S.boot.agreement_accepted), true);
  });

  test('a rejected bootstrap gives only its toast', async (t) => {
    const page = await openPage(t, { answers: baseAnswers({ bootstrap: { reject: '读不到配置<b>x</b>' } }) });
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await page.toastText(), '启动失败：读不到配置<b>x</b>');
    assert.equal(await page.activeScreen(), null);
    assert.equal(await page.evaluate(() => document.getElementById('header').classList.contains('hidden')), true);
    const names = (await page.calls()).map((c) => c.name);
    assert.deepEqual(names, ['bootstrap']);
  });

  test('without the host object the page says it is not inside the host', async (t) => {
    const page = await openPage(t, { noHost: true });
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.match(await page.toastText(), /^启动失败：页面没有在 Lumivor·恢复 程序里打开/);
    assert.equal(await page.activeScreen(), null);
  });

  test('a version check that never answers does not hold up the first screen; a missing engine only toasts', async (t) => {
    const page = await openPage(t, { answers: baseAnswers({
      check_version: { never: true }, list_export_records: { never: true },
      bootstrap: { value: { ...BOOT, core_ok: false, elevated: false } } }) });
    assert.equal(await waitScreen(page), 'p0');
    assert.equal(await page.toastText(), '找不到 salvor，请检查 config.json 里的 core_exe');
  });

  test('the publisher line joins company and registration number, and keeps the static text when both are empty', async (t) => {
    for (const [company, icp, want] of [['甲公司', '', '甲公司'], ['甲公司', '京ICP备1号', '甲公司 · 京ICP备1号'], ['', '', null]]) {
      const page = await openPage(t, { answers: baseAnswers({ bootstrap: { value: { ...BOOT, elevated: false, app: { ...BOOT.app, company, icp_no: icp } } } }) });
      await waitScreen(page);
      const text = await page.textContent('#p0Legal');
      if (want) assert.equal(text, want); else assert.ok(text.trim().length > 0);
    }
  });

  test('the version notice shows on the brand and about pages only, never over an overlay', async (t) => {
    const page = await openPage(t, { answers: baseAnswers({
      bootstrap: { value: { ...BOOT, agreement_accepted: false } },
      check_version: { value: { checked: true, latest: '0.9.0', has_new: true } } }) });
    await waitScreen(page);
    await page.waitForFunction(() => document.getElementById('newVer').dataset.hasNew === '1');
    assert.equal(await page.isVisible('#newVer'), false, 'hidden under the consent overlay');
    await page.evaluate(() => hideOverlays());
    assert.equal(await page.textContent('#newVer'), '有新版本 0.9.0，联系客服获取');
    assert.equal(await page.isVisible('#newVer'), true);
    await page.evaluate(() => showScreen('p1', 1));
    assert.equal(await page.isVisible('#newVer'), false);
    await page.evaluate(() => openAbout());
    assert.equal(await page.isVisible('#newVer'), true);
  });
});
