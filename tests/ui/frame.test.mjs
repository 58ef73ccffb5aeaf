import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, baseAnswers, BOOT } from './harness.mjs';
import { disk, devices, plan } from './data.mjs';

useBrowser();

async function ready(page) {
  await page.waitForFunction(() => !!document.querySelector('.screen.active'));
  return page;
}
const notElevated = () => baseAnswers({ bootstrap: { value: { ...BOOT, elevated: false } } });

describe('helpers', () => {
  test('humanSize, fmt and esc', async (t) => {
    const page = await ready(await openPage(t, { answers: notElevated() }));
    const got = await page.evaluate(() => ({
      sizes: [0, null, undefined, 1023, 1024, 1048524, 1048525, 1023.96 * 1024 ** 4].map(humanSize),
      fmts: [1234567, null, 1.23456, 0].map(fmt),
      escs: [esc(null), esc(undefined), esc('a&b<c>"d\'e'), esc(5)]
    }));
    assert.deepEqual(got.sizes, ['0 B', '0 B', '0 B', '1023 B', '1.0 KB', '1023.9 KB', '1.0 MB', '1024.0 TB']);
    assert.deepEqual(got.fmts, ['1,234,567', '0', '1.235', '0']);
    assert.deepEqual(got.escs, ['', '', 'a&amp;b&lt;c&gt;&quot;d&#39;e', '5']);
  });

  test('a second toast replaces the first and lasts 4.2 s from its own start', async (t) => {
    const page = await ready(await openPage(t, { answers: notElevated() }));
    await page.evaluate(() => toast('一'));
    await page.clock.runFor(3000);
    await page.evaluate(() => toast('二'));
    await page.clock.runFor(3000);
    assert.equal(await page.toastText(), '二');
    await page.clock.runFor(1300);
    assert.equal(await page.toastText(), null);
  });
});

describe('step model', () => {
  const files = [{ rel: 'a', type: 'image' }];
  const cases = [
    { name: 'card screen, no session', cur: 1, s: {},
      want: [['current', ''], ['blocked', '先选一张卡开始扫描'], ['blocked', '还没有扫描结果'], ['blocked', '先把预览看完']] },
    { name: 'during a scan', cur: 2, s: { scanning: true, session: null },
      want: [['blocked', '正在扫描，停下来才能换卡'], ['current', ''], ['blocked', '扫描还在进行，先停下才能看结果'], ['blocked', '先把预览看完']] },
    { name: 'preview with files', cur: 3, s: { session: '/s', preview: { files, summary: { cleaned_total: 1 } } },
      want: [['done', ''], ['done', ''], ['current', ''], ['todo', '']] },
    { name: 'empty result', cur: 3, s: { session: '/s', preview: { files: [], summary: { cleaned_total: 0 } } },
      want: [['done', ''], ['done', ''], ['current', ''], ['blocked', '这次没有找到可以恢复的文件']] },
    { name: 'recovery running', cur: 4, s: { session: '/s', exportBusy: true, preview: { files, summary: { cleaned_total: 1 } } },
      want: [['blocked', '正在恢复文件，等它完成'], ['done', ''], ['blocked', '正在恢复文件，等它完成'], ['blocked', '正在恢复文件，等它完成']] }
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await ready(await openPage(t, { answers: notElevated() }));
      const got = await page.evaluate(([st, cur]) => {
        Object.assign(S, st);
        showScreen('p1', cur);
        return {
          model: stepModel(cur).map((s) => [s.state, s.why]),
          titles: Array.from(document.querySelectorAll('#steps .step')).map((b) => [b.title, b.disabled, b.className])
        };
      }, [c.s, c.cur]);
      assert.deepEqual(got.model, c.want);
      got.titles.forEach(([title, disabled], i) => {
        const [state, why] = c.want[i];
        assert.equal(title, state === 'blocked' ? why : '回到「' + ['选卡', '扫描', '预览', '恢复'][i] + '」');
        assert.equal(disabled, state === 'blocked' || state === 'current');
      });
    });
  }

  test('a slow jump clicked twice runs once', async (t) => {
    const page = await ready(await openPage(t, { answers: baseAnswers({ list_devices: { defer: true }, plan_target: { value: plan() } }) }));
    await page.evaluate(() => { S.session = '/s'; S.preview = { files: [{ rel: 'a', type: 'image' }], summary: { cleaned_total: 1 } }; showScreen('p3', 3); });
    await page.click('[data-step="1"]');
    await page.click('[data-step="1"]', { force: true });
    await page.evaluate(() => navigateTo(1));
    assert.equal((await page.calls('list_devices')).length, 2, 'one from boot, one from the jump');
    await page.settle('list_devices', { value: devices(disk(1)) });
    await page.settle('list_devices', { value: devices(disk(1)) });
    await page.waitForFunction(() => !S.navBusy);
    assert.equal(await page.activeScreen(), 'p1');
  });
});

describe('overlays', () => {
  test('consent and elevation ignore Escape; the legal text goes back to the consent', async (t) => {
    const page = await ready(await openPage(t, { answers: baseAnswers({ bootstrap: { value: { ...BOOT, agreement_accepted: false, elevated: false } } }) }));
    await page.keyboard.press('Escape');
    assert.equal(await page.activeOverlay(), 'firstrun');
    await page.check('#frAgree');
    await page.click('#frTerms');
    assert.equal(await page.activeOverlay(), 'legal');
    assert.equal(await page.textContent('#legalTitle'), '用户协议');
    await page.keyboard.press('Escape');
    assert.equal(await page.activeOverlay(), 'firstrun');
    assert.equal(await page.isChecked('#frAgree'), true, 'the link left the checkbox as it was');
    await page.click('#frPrivacy');
    assert.match(await page.textContent('#legalScroll'), /~\/\.local\/share\/Lumivor恢复/);
    await page.click('#legalClose');
    assert.equal(await page.isChecked('#frAgree'), true);
    await page.evaluate(() => { hideOverlays(); showOverlay('uac'); });
    await page.keyboard.press('Escape');
    assert.equal(await page.activeOverlay(), 'uac');
  });

  test('Tab wraps inside an overlay; the problem dialog closes on Escape, runs no action and gives the focus back', async (t) => {
    const page = await ready(await openPage(t, { answers: notElevated() }));
    await page.focus('#p0About');
    await page.evaluate(() => { window.ran = 0; showProblem({ title: '', mainText: '', onMain: () => window.ran++, secondText: '关闭', onSecond: () => window.ran++ }); });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pbMain');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pbSecond');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pbMain', 'Tab on the last control wraps to the first');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pbSecond');
    await page.keyboard.press('Escape');
    assert.equal(await page.activeOverlay(), null);
    assert.equal(await page.evaluate(() => window.ran), 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'p0About');
  });
});

describe('problem dialog', () => {
  test('defaults, a second button without its text, and a newer call replacing the open one', async (t) => {
    const page = await ready(await openPage(t, { answers: notElevated() }));
    await page.evaluate(() => showProblem({ title: '', onSecond: () => {} }));
    assert.equal(await page.textContent('#pbTitle'), '操作未完成');
    assert.equal(await page.textContent('#pbMain'), '关闭');
    assert.equal(await page.isVisible('#pbSecond'), false);
    await page.evaluate(() => {
      window.hits = [];
      showProblem({ title: 'A', mainText: '一', onMain: () => hits.push('A') });
      showProblem({ title: '<b>B</b>', body: '<img src=x onerror="window.bad=1">', mainText: '二', onMain: () => hits.push('B'), secondText: '返回选卡', onSecond: () => hits.push('B2') });
    });
    assert.equal(await page.textContent('#pbTitle'), '<b>B</b>');
    assert.equal(await page.textContent('#pbBody'), '<img src=x onerror="window.bad=1">');
    await page.click('#pbMain');
    assert.deepEqual(await page.evaluate(() => hits), ['B']);
    assert.equal(await page.evaluate(() => [problemDialog.onMain, problemDialog.onSecond, window.bad]).then((v) => v.every((x) => x == null)), true);
  });
});

describe('consent and elevation', () => {
  test('a failed accept keeps the overlay and toasts the reason', async (t) => {
    const page = await ready(await openPage(t, { answers: baseAnswers({ bootstrap: { value: { ...BOOT, agreement_accepted: false } }, accept_agreement: { reject: '记录同意状态失败：只读' } }) }));
    assert.equal(await page.isDisabled('#frGo'), true);
    await page.check('#frAgree');
    await page.click('#frGo');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await page.toastText(), '没能保存同意状态：记录同意状态失败：只读');
    assert.equal(await page.activeOverlay(), 'firstrun');
    assert.equal(await page.isChecked('#frAgree'), true);
  });

  test('a double click relaunches once; a rejected relaunch shows the denied screen and the shell text', async (t) => {
    const page = await ready(await openPage(t, { answers: baseAnswers({ bootstrap: { value: { ...BOOT, elevated: false } }, relaunch: { defer: true } }) }));
    await page.click('#p0Start');
    assert.equal(await page.activeOverlay(), 'uac');
    await page.evaluate(() => { document.getElementById('uacGo').click(); document.getElementById('uacGo').click(); });
    assert.equal((await page.calls('relaunch')).length, 1);
    await page.settle('relaunch', { reject: '没有拿到管理员权限（code=126）' });
    await page.waitForFunction(() => S.screenName === 'p0denied');
    assert.equal(await page.textContent('#p0DeniedCode'), '没有拿到管理员权限（code=126）');
    assert.equal(await page.isDisabled('#uacGo'), false);
    assert.match(await page.textContent('[data-screen="p0denied"]'), /请在系统弹出的授权窗口中确认/);
  });
});

describe('cancel buttons', () => {
  const rows = [
    { name: '取消 on the elevation overlay', boot: { elevated: false }, open: '#p0Start', press: '#uacCancel', screen: 'p0denied', overlay: null, calls: [] },
    { name: '不同意，退出软件 on the consent', boot: { agreement_accepted: false }, press: '#frQuit', screen: 'p0', overlay: 'firstrun', calls: ['quit'] }
  ];
  for (const r of rows) {
    test(r.name, async (t) => {
      const page = await ready(await openPage(t, { answers: baseAnswers({ bootstrap: { value: { ...BOOT, ...r.boot } }, quit: { value: null } }) }));
      if (r.open) await page.click(r.open);
      await page.click(r.press);
      await page.settleTasks();
      assert.deepEqual([await page.activeScreen(), await page.activeOverlay()], [r.screen, r.overlay]);
      assert.deepEqual((await page.calls()).map((c) => c.name).filter((n) => ['quit', 'relaunch', 'accept_agreement'].includes(n)), r.calls);
    });
  }
});

describe('about page', () => {
  test('blank copyright number hides its row, a missing phone shows a dash and copies nothing; it returns to where it was opened', async (t) => {
    const page = await ready(await openPage(t, { answers: baseAnswers({
      bootstrap: { value: { ...BOOT, version: undefined, app: { ...BOOT.app, copyright_no: '   ', support_phone: '' } } },
      list_devices: { value: devices(disk(1)) }, plan_target: { value: plan() } }) }));
    await page.evaluate(() => showScreen('p2live', 2));
    await page.click('#aboutBtn');
    assert.equal(await page.textContent('#aboutVer'), 'v—');
    assert.equal(await page.isVisible('#aboutCopyRow'), false);
    assert.equal(await page.textContent('#aboutPhone'), '—');
    await page.click('#aboutPhone');
    assert.equal(await page.toastText(), null);
    await page.click('#aboutBack');
    assert.deepEqual(await page.evaluate(() => [S.screenName, S.stepIdx]), ['p2live', 2]);
  });

  test('the phone copy says whether it copied', async (t) => {
    const page = await ready(await openPage(t, { answers: notElevated() }));
    await page.click('#p0About');
    for (const [copied, want] of [[true, '已复制客服联系方式'], [false, '未能复制，请重试。']]) {
      await page.evaluate((ok) => { window.copyText = (x) => { window.lastCopy = x; return ok; }; }, copied);
      await page.click('#aboutPhone');
      assert.deepEqual([await page.toastText(), await page.evaluate(() => window.lastCopy)], [want, '400-800-1234']);
    }
  });

  test('the log link is disabled while the log is being written', async (t) => {
    const page = await ready(await openPage(t, { answers: baseAnswers({ bootstrap: { value: { ...BOOT, elevated: false } }, export_problem_log: { defer: true } }) }));
    await page.click('#p0About');
    await page.click('#aboutLog');
    assert.equal(await page.isDisabled('#aboutLog'), true);
    assert.equal(await page.textContent('#aboutLog'), '正在导出问题日志');
    await page.evaluate(() => document.getElementById('aboutLog').click());
    assert.equal((await page.calls('export_problem_log')).length, 1);
    await page.settle('export_problem_log', { reject: '找不到桌面目录' });
    await page.waitForFunction(() => !document.getElementById('aboutLog').disabled);
    assert.equal(await page.toastText(), '问题日志导出失败，请重试。');
    assert.equal(await page.textContent('#aboutLog'), '导出问题日志');
  });
});

describe('icons', () => {
  test('sizes, unknown names, idempotent hydration and hidden over flex', async (t) => {
    const page = await ready(await openPage(t, { answers: notElevated() }));
    const got = await page.evaluate(() => {
      const box = document.createElement('div');
      box.innerHTML = '<i data-icon="check"></i><i data-icon="check" data-size="0"></i><i data-icon="check" data-size="abc"></i>' +
        '<i data-icon="nope" data-size="20"></i><i data-icon="x" data-size="12"></i><div class="row" hidden id="hf">x</div>';
      document.body.appendChild(box);
      hydrateIcons(box);
      const sizes = Array.from(box.querySelectorAll('i')).map((i) => i.firstChild.getAttribute('width'));
      const unknown = box.querySelectorAll('i')[3].firstChild.innerHTML;
      const before = box.innerHTML;
      box.querySelectorAll('i')[4].setAttribute('data-icon', 'warn');
      hydrateIcons(box);
      return { sizes, unknown, same: before.replace('data-icon="x"', 'data-icon="warn"') === box.innerHTML,
        hiddenDisplay: getComputedStyle(document.getElementById('hf')).display, direct: iconSvg('clock', NaN).includes('width="16"') };
    });
    assert.deepEqual(got.sizes, ['16', '16', '16', '20', '12']);
    assert.equal(got.unknown, '');
    assert.equal(got.same, true);
    assert.equal(got.hiddenDisplay, 'none');
    assert.equal(got.direct, true);
  });
});

describe('hostile text', () => {
  test('a vendor with markup and labels with quotes show literally and nothing runs', async (t) => {
    const evil = '<img src=x onerror="window.pwned=1">';
    const page = await openPage(t, { answers: baseAnswers({
      list_devices: { value: devices(disk(1, { vendor: evil, model: 'x', partitions: [{ fs: 'vfat', label: `卡'"<b>`, letter: `G"` }] })) },
      plan_target: { reject: `路径 '<script>window.pwned=2</script>' 不行` } }) });
    await page.waitForFunction(() => !document.getElementById('p1DestHint').hidden);
    assert.equal(await page.textContent('.drive-title'), evil + ' U 盘');
    assert.match(await page.textContent('.drive-meta'), /卷标 卡'"<b>/);
    assert.equal(await page.textContent('#p1DestHintText'), `路径 '<script>window.pwned=2</script>' 不行`);
    await page.evaluate(() => toast('<img src=x onerror="window.pwned=3">'));
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator('#p1Cards img').count(), 0);
  });
});
