import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, baseAnswers, BOOT } from './harness.mjs';

useBrowser();

const notElevated = (over = {}) => baseAnswers({ bootstrap: { value: { ...BOOT, elevated: false } }, relaunch: { defer: true }, quit: { value: null }, ...over });

async function askForRights(page) {
  await page.waitForFunction(() => !!document.querySelector('.screen.active'));
  await page.click('#p0Start');
  await page.click('#uacGo');
  await page.waitForFunction(() => S.screenName === 'p0wait');
}

function deniedScreen(page) {
  return page.evaluate(() => ({
    screen: S.screenName,
    overlay: (document.querySelector('.overlay.active') || { dataset: {} }).dataset.overlay || null,
    why: document.getElementById('p0DeniedWhy').hidden ? null : document.getElementById('p0DeniedWhy').textContent,
    advice: document.getElementById('p0DeniedText').hidden ? null : document.getElementById('p0DeniedText').textContent,
    code: document.getElementById('p0DeniedCode').hidden ? null : document.getElementById('p0DeniedCode').textContent,
    buttons: ['p0Retry', 'p0Home', 'p0Quit'].filter((id) => document.getElementById(id).offsetParent !== null)
      .map((id) => document.getElementById(id).textContent)
  }));
}

// What the shell answers for each way pkexec ends without the engine helper up.
const ADMIN = '请以管理员身份启动本程序，或请有管理员账户的人来操作。';
const OUTCOMES = [
  { what: 'ended at once (0)', code: '没有拿到管理员权限（code=0）', why: '授权请求结束了，但读卡助手没有启动。', advice: ADMIN, retry: false },
  { what: 'dismissed (126)', code: '没有拿到管理员权限（code=126）', why: '系统的授权窗口被关闭了，没有完成授权。',
    advice: '可以点“重新授权”再试一次；不知道管理员密码时，请有管理员账户的人来输入。', retry: true },
  { what: 'not authorised (127)', code: '没有拿到管理员权限（code=127）', why: '系统不允许这个账户获得管理员权限。', advice: ADMIN, retry: false },
  { what: 'no authority (127)', code: '没有拿到管理员权限（code=127）', why: '系统的授权服务（polkit）没有响应，现在无法询问管理员密码。', advice: ADMIN, retry: false },
  { what: 'the helper ended before it was ready', code: '没有拿到管理员权限（code=2）',
    why: '管理员身份的读卡助手还没准备好就结束了。', advice: ADMIN, retry: false }
];

describe('asking for administrator rights', () => {
  for (const o of OUTCOMES) {
    test(`${o.what}: the reason, what to do and the ways on`, async (t) => {
      const page = await openPage(t, { answers: notElevated() });
      await askForRights(page);
      await page.settle('relaunch', { reject: [o.code, o.why, o.advice].join('\n') });
      await page.waitForFunction(() => S.screenName === 'p0denied');
      assert.deepEqual(await deniedScreen(page), {
        screen: 'p0denied', overlay: null, why: o.why, advice: o.advice, code: o.code,
        buttons: o.retry ? ['重新授权', '返回首页', '退出软件'] : ['返回首页', '退出软件']
      });
      assert.equal(await page.toastText(), null);
      assert.deepEqual(page.errors, []);
    });
  }

  test('once the rights are given the same page goes on to the cards, and asks no more', async (t) => {
    const page = await openPage(t, { answers: notElevated() });
    await askForRights(page);
    await page.settle('relaunch', { value: null });
    await page.waitForFunction(() => S.screenName === 'p1');
    assert.equal(await page.evaluate(() => S.boot.elevated), true);
    assert.equal(await page.activeOverlay(), null);
    await page.evaluate(() => showScreen('p0', 0));
    await page.click('#p0Start');
    assert.equal(await page.evaluate(() => S.screenName), 'p1');
    assert.equal((await page.calls('relaunch')).length, 1);
    assert.equal((await page.calls('quit')).length, 0);
    assert.deepEqual(page.errors, []);
  });

  test('while the system asks, the page waits; the answer comes in front of whatever was opened meanwhile', async (t) => {
    const page = await openPage(t, { answers: notElevated() });
    await askForRights(page);
    assert.match(await page.textContent('[data-screen="p0wait"]'), /正在等待系统授权/);
    // Asking again while waiting shows the waiting screen, not a dialog whose button cannot be pressed.
    await page.evaluate(() => startOrElevate());
    assert.deepEqual(await page.evaluate(() => S.screenName), 'p0wait');
    assert.equal(await page.activeOverlay(), null);
    await page.evaluate(() => showProblem({ title: '别的提示', body: '还开着' }));
    await page.settle('relaunch', { reject: OUTCOMES[1].code + '\n' + OUTCOMES[1].why + '\n' + OUTCOMES[1].advice });
    await page.waitForFunction(() => S.screenName === 'p0denied');
    assert.equal(await page.activeOverlay(), null);
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'p0Retry');
    // Asking again works once the first answer is in; a double click asks once.
    await page.click('#p0Retry');
    assert.equal(await page.activeOverlay(), 'uac');
    await page.evaluate(() => { document.getElementById('uacGo').click(); document.getElementById('uacGo').click(); });
    assert.equal((await page.calls('relaunch')).length, 2);
  });

  test('the ways on: back to the start, quit; a cancelled question keeps the plain words and the retry', async (t) => {
    const page = await openPage(t, { answers: notElevated() });
    await askForRights(page);
    await page.settle('relaunch', { reject: OUTCOMES[2].code + '\n' + OUTCOMES[2].why + '\n' + OUTCOMES[2].advice });
    await page.waitForFunction(() => S.screenName === 'p0denied');
    await page.click('#p0Home');
    assert.equal(await page.evaluate(() => S.screenName), 'p0');
    await page.click('#p0Start');
    await page.click('#uacCancel');
    assert.deepEqual(await deniedScreen(page), {
      screen: 'p0denied', overlay: null, why: null, advice: '读取存储卡需要管理员权限。请在系统弹出的授权窗口中确认。', code: null,
      buttons: ['重新授权', '返回首页', '退出软件']
    });
    await page.click('#p0Quit');
    assert.equal((await page.calls('quit')).length, 1);
  });
});

// Buttons keep their words on one line and inside themselves, from the smallest window up.
describe('buttons on one line', () => {
  const lines = (page) => page.evaluate(() => [...document.querySelectorAll('.btn')].filter((b) => b.offsetParent !== null).map((b) => {
    const tops = new Set();
    const walk = document.createTreeWalker(b, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (!n.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) tops.add(Math.round(r.top));
    }
    return [b.textContent.trim(), tops.size, b.scrollWidth <= b.clientWidth];
  }));
  for (const viewport of [{ width: 960, height: 640 }, { width: 1280, height: 800 }, { width: 1920, height: 1080 }]) {
    test(`${viewport.width}×${viewport.height}: the administrator question, the refusal and the problem dialog`, async (t) => {
      const page = await openPage(t, { viewport, answers: notElevated({ relaunch: { reject: OUTCOMES[1].code + '\n' + OUTCOMES[1].why + '\n' + OUTCOMES[1].advice } }) });
      await page.waitForFunction(() => !!document.querySelector('.screen.active'));
      await page.click('#p0Start');
      const seen = [];
      seen.push(...await lines(page));
      // The question's sentence is not left with a single character on its last line.
      const last = await page.evaluate(() => {
        const body = document.querySelector('[data-overlay="uac"] .dialog-body'), range = document.createRange();
        range.selectNodeContents(body);
        const rects = [...range.getClientRects()];
        return rects[rects.length - 1].width;
      });
      assert.ok(last > 40, 'the last line is ' + last + ' px wide');
      await page.click('#uacGo');
      await page.waitForFunction(() => S.screenName === 'p0denied');
      seen.push(...await lines(page));
      await page.evaluate(() => showProblem({ title: '扫描未能启动', body: '这个位置无法保存文件，请换一个文件夹。', mainText: '选择文件夹', secondText: '返回选卡' }));
      seen.push(...await lines(page));
      assert.ok(seen.length >= 7, JSON.stringify(seen));
      for (const [text, count, fits] of seen) assert.deepEqual([text, count, fits], [text, 1, true]);
    });
  }
});
