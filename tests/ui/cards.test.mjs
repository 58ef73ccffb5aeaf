import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, baseAnswers } from './harness.mjs';
import { disk, devices, plan, SYSTEM_DISK } from './data.mjs';

useBrowser();

const onCards = (over = {}) => baseAnswers({ list_devices: { value: devices(disk(1)) }, plan_target: { value: plan() }, ...over });
async function cardScreen(t, over) {
  const page = await openPage(t, { answers: onCards(over) });
  await page.waitForFunction(() => S.screenName === 'p1');
  return page;
}

describe('cards', () => {
  // A card is its label, size and /dev name; whether it is mounted is its mount point, never a drive letter.
  test('kind, title, detail line, device name and icon', async (t) => {
    const page = await cardScreen(t);
    const rows = [
      [disk(1), 'SanDisk SD 卡', '32.0 GB，卷标 CANON，vfat', '/dev/sdb', 'sd'],
      [disk(1, { vendor: '  generic ', model: 'Flash Disk', partitions: [{ fs: 'vfat', label: '', letter: 'G', mount_point: '/media/u/6F1A-0C2B' }] }), 'Flash Disk U 盘', '32.0 GB，vfat', '/dev/sdb', 'usb'],
      [disk(1, { vendor: 'USB', model: '', dev: '', partitions: [{ fs: 'exfat', label: '', letter: null, mount_point: '  ' }] }), 'U 盘', '32.0 GB，exfat，未挂载', '', 'usb'],
      [disk(1, { vendor: 'MSFT', model: 'Virtual', is_removable: false, bus_type: 'USB', smart: 'ok', partitions: [{ fs: 'ntfs', label: '', letter: 'E', mount_point: '/mnt/v' }] }), 'Virtual 移动硬盘', '32.0 GB，ntfs，状态良好', '/dev/sdb', 'hdd'],
      [disk(1, { vendor: 'WDC', model: 'Blue', is_removable: false, bus_type: 'SATA', smart: 'warn', partitions: [{ fs: 'ext4', label: '', letter: null, mount_point: null }] }), 'WDC 硬盘', '32.0 GB，ext4，未挂载', '/dev/sdb', 'hdd'],
      [disk(1, { partitions: [] }), 'SanDisk SD 卡', '32.0 GB，电脑读不出这张卡，可以尝试恢复', '/dev/sdb', 'sd'],
      [disk(1, { is_removable: false, bus_type: 'SATA', partitions: [{ fs: '', label: 'OLD', letter: null }], smart: 'ok' }), 'SanDisk 硬盘', '32.0 GB，卷标 OLD，电脑读不出这张卡，可以尝试恢复', '/dev/sdb', 'sd'],
      [disk(2, { vendor: 'Mass', model: 'StorageCard', partitions: [{ fs: 'vfat', label: '', letter: 'K' }] }), 'Mass SD 卡', '32.0 GB，vfat，未挂载', '/dev/sdc', 'sd'],
      [disk(1, { vendor: 'Generi', model: 'X', partitions: [{ fs: 'vfat', label: 'A', letter: null }, { fs: 'exfat', label: 'B', letter: 'L', mount_point: '/media/u/B' }] }), 'Generi U 盘', '32.0 GB，卷标 A B，vfat/exfat', '/dev/sdb', 'usb'],
      [disk(1, { vendor: 'ACME usb', model: 'Stick', dev: '/dev/mmcblk0', partitions: [{ fs: 'vfat', label: '', letter: 'M', mount_point: '/media/u/M' }] }), 'ACME usb U 盘', '32.0 GB，vfat', '/dev/mmcblk0', 'usb']
    ];
    const got = await page.evaluate((ds) => ds.map((d) => [diskTitle(d), diskMeta(d), devName(d), diskIcon(d)]), rows.map((r) => r[0]));
    assert.deepEqual(got, rows.map((r) => r.slice(1)));
    // On the card itself: the /dev name, and no drive letter anywhere.
    assert.equal(await page.textContent('.drive-card .drive-dev'), '/dev/sdb');
    assert.doesNotMatch(await page.textContent('#p1Cards'), /[A-Z]:|PhysicalDrive/);
  });

  // A label is the card's own: whatever it holds, the page's words around it keep their order and line.
  test('a label with direction overrides or line feeds cannot move the text around it', async (t) => {
    const odd = disk(1, { vendor: 'Acme\u202e', partitions: [{ fs: 'vfat', label: 'CAM\u202eA\nB', letter: null, mount_point: '/media/u/x' },
      { fs: 'vfat', label: '\u05d0\u05d1', letter: null, mount_point: null }, { fs: 'vfat', label: '\u05d2\u2067', letter: null, mount_point: null }] });
    const page = await cardScreen(t, { list_devices: { value: devices(odd, disk(2)) } });
    await page.waitForFunction(() => !!S.plan);
    const meta = '32.0 GB，卷标 CAM[U+202E]A[U+000A]B \u05d0\u05d1 \u05d2[U+2067]，vfat/vfat/vfat';
    assert.deepEqual(await page.evaluate((d) => [diskTitle(d), diskMeta(d)], odd), ['Acme[U+202E] SD 卡', meta]);
    const card = '.drive-card[data-disk="1"]';
    assert.equal(await page.textContent(card + ' .drive-meta'), meta);
    assert.deepEqual(await page.$$eval(card + ' .drive-meta bdi', (b) => b.map((e) => e.textContent)), ['CAM[U+202E]A[U+000A]B', '\u05d0\u05d1', '\u05d2[U+2067]']);
    // Drawn: the page's own words stay where they belong, left to right, on the card's one line.
    const order = await page.evaluate((sel) => {
      const meta = document.querySelector(sel + ' .drive-meta'), text = meta.firstChild.textContent;
      const at = (node, from, to) => { const r = document.createRange(); r.setStart(node, from); r.setEnd(node, to); return r.getBoundingClientRect(); };
      const tail = meta.lastChild, size = at(meta.firstChild, 0, 2), vfat = at(tail, tail.length - 4, tail.length);
      const labels = [...meta.querySelectorAll('bdi')].map((b) => b.getBoundingClientRect());
      return { ordered: size.right <= labels[0].left && labels[0].right <= labels[1].left && labels[1].right <= labels[2].left && labels[2].right <= vfat.left,
        oneLine: meta.getBoundingClientRect().height <= 18.5, starts: text.startsWith('32.0 GB') };
    }, card);
    assert.deepEqual(order, { ordered: true, oneLine: true, starts: true });
  });

  test('the chosen card is brought into view in the smallest window', async (t) => {
    const many = devices(...[1, 2, 3, 4, 5, 6].map((n) => disk(n)));
    const page = await cardScreen(t, { list_devices: { value: many } });
    await page.waitForFunction(() => !!S.plan);
    // A click that does not scroll first, as on a card cut by the list's lower edge.
    for (const n of [3, 6, 1]) {
      await page.evaluate((k) => document.querySelector(`.drive-card[data-disk="${k}"]`).click(), n);
      await page.waitForFunction((k) => S.selected && S.selected.number === k && !cardScreen.planInFlight, n);
      const box = await page.evaluate(() => {
        const list = document.getElementById('p1Cards').getBoundingClientRect(), c = document.querySelector('.drive-card.selected').getBoundingClientRect();
        return [c.top >= list.top - 0.5, c.bottom <= list.bottom + 0.5, list.height < 6 * 68];
      });
      assert.deepEqual(box, [true, true, true], 'card ' + n);
    }
  });

  // The save place's answer comes after the list was scrolled, and a hint under it takes room from the
  // list: the chosen card is still whole.
  const hints = [
    { name: 'a tight save place', answer: { value: plan({ tight: true, free: 20 * 1024 ** 3 }) } },
    { name: 'a refused save place', answer: { reject: '请选择存储卡以外的位置。' } }
  ];
  for (const h of hints) {
    test('the chosen card stays whole when the save place\'s answer takes room: ' + h.name, async (t) => {
      const page = await cardScreen(t, { list_devices: { value: devices(SYSTEM_DISK, ...[1, 2, 3, 4, 5, 6, 7, 8].map((n) => disk(n))) } });
      await page.waitForFunction(() => !!S.plan);
      await page.answer('plan_target', h.answer);
      await page.evaluate(() => document.querySelector('.drive-card[data-disk="6"]').click());
      await page.waitForFunction(() => S.selected.number === 6 && !cardScreen.planInFlight && !document.getElementById('p1DestHint').hidden);
      await page.waitForTimeout(100);
      const whole = await page.evaluate(() => {
        const list = document.getElementById('p1Cards').getBoundingClientRect(), c = document.querySelector('.drive-card.selected').getBoundingClientRect();
        return [c.top >= list.top - 0.5, c.bottom <= list.bottom + 0.5];
      });
      assert.deepEqual(whole, [true, true]);
    });
  }

  test('pickDisk follows the first card until the user clicks one', async (t) => {
    const page = await cardScreen(t);
    const got = await page.evaluate(() => {
      const d = (number, removable = true) => ({ number, is_removable: removable, is_system: false });
      const n = (r) => [r.disk ? r.disk.number : null, r.byUser];
      return [
        n(pickDisk(null, [d(3), d(5), d(1, false)], false)),
        n(pickDisk(d(2), [d(1), d(2)], false)),
        n(pickDisk(d(2), [d(1), d(2)], true)),
        n(pickDisk(d(2), [d(1)], true)),
        n(pickDisk(null, [d(1, false)], false)),
        n(pickDisk(d(4), [], true))
      ];
    });
    // A card the user picked is never swapped for another: gone, nothing is chosen.
    assert.deepEqual(got, [[3, false], [1, false], [2, true], [null, false], [1, false], [null, false]]);
  });

  // The chosen card is what it is, not a place in the list: its number may be new, another card may have
  // its old number.
  test('pickDisk keeps the card by fingerprint and size, and says when it is gone', async (t) => {
    const page = await cardScreen(t);
    const got = await page.evaluate(() => {
      const d = (number, fingerprint, size = 100) => ({ number, fingerprint, size, is_removable: true, is_system: false });
      const n = (r) => [r.disk ? r.disk.number : null, r.byUser, r.gone ? r.gone.number : null, r.several ? r.several.map((x) => x.number) : null];
      return [
        n(pickDisk(d(2, 'aa'), [d(2, 'bb'), d(7, 'aa')], true)),
        n(pickDisk(d(2, 'aa'), [d(2, 'aa', 200)], true)),
        n(pickDisk(d(2, 'aa'), [d(1, 'cc'), d(9, 'aa')], false)),
        n(pickDisk(d(2, 'aa'), [d(1, 'cc')], false)),
        // Two cards alike: the one still attached under its number is the one, never the first alike.
        n(pickDisk(d(2, 'aa'), [d(1, 'aa'), d(2, 'aa')], true)),
        // Gone and two alike came: which one is hers is not guessed.
        n(pickDisk(d(2, 'aa'), [d(1, 'aa'), d(5, 'aa')], true))
      ];
    });
    assert.deepEqual(got, [[7, true, null, null], [null, false, 2, null], [1, false, null, null], [1, false, null, null],
      [2, true, null, null], [null, false, 2, [1, 5]]]);
  });

  // Two cards of the same size and layout share a fingerprint: the one clicked is the one planned for and
  // scanned, and a re-listing meanwhile does not move the tick to the first of them.
  test('of two cards alike, the second clicked is the one scanned', async (t) => {
    const twin = disk(2, { fingerprint: disk(1).fingerprint });
    const page = await cardScreen(t, { list_devices: { value: devices(disk(1), twin) }, start_scan: { never: true } });
    await page.waitForFunction(() => !!S.plan && S.selected.number === 1);
    await page.click('.drive-card[data-disk="2"]');
    await page.waitForFunction(() => S.selected.number === 2 && !cardScreen.planInFlight && !!S.plan);
    await page.click('#p1Refresh');
    await page.waitForFunction(() => window.__MOCK__.called('list_devices').length === 3);
    await page.settleTasks();
    assert.deepEqual(await page.$$eval('.drive-card.selected', (cs) => cs.map((c) => c.dataset.disk)), ['2']);
    assert.equal((await page.calls('plan_target')).at(-1).args.device, '\\\\.\\PhysicalDrive2');
    await page.click('#p1Scan');
    await page.waitForFunction(() => window.__MOCK__.called('start_scan').length === 1);
    assert.equal((await page.calls('start_scan'))[0].args.device, '\\\\.\\PhysicalDrive2');
    assert.equal(await page.textContent('#p2lTarget'), '正在扫描：SanDisk SD 卡（32.0 GB，/dev/sdc）');
  });

  // The clicked card went away and came back under a new number while a card alike is in: she is asked
  // which one is hers, and her click settles it.
  test('a card back under a new number beside one alike: she is asked which', async (t) => {
    const fp = disk(1).fingerprint;
    const page = await cardScreen(t, { list_devices: { value: devices(disk(1), disk(2, { fingerprint: fp })) } });
    await page.waitForFunction(() => !!S.plan);
    await page.click('.drive-card[data-disk="2"]');
    await page.waitForFunction(() => S.selected.number === 2 && !cardScreen.planInFlight);
    await page.answer('list_devices', { value: devices(disk(1), disk(5, { fingerprint: fp })) });
    await page.click('#p1Refresh');
    const asked = '插着 2 张和你选的SanDisk SD 卡（32.0 GB）一模一样的卡，分不出哪张是你选的。请点一下要扫描的那张。';
    await page.waitForFunction(() => !document.getElementById('p1Empty').hidden);
    assert.equal(await page.textContent('#p1Empty'), asked);
    assert.equal(await page.toastText(), asked);
    assert.deepEqual(await page.evaluate(() => [S.selected, document.getElementById('p1Scan').disabled]), [null, true]);
    assert.equal(await page.$$eval('.drive-card.selected', (cs) => cs.length), 0);
    await page.click('.drive-card[data-disk="5"]');
    await page.waitForFunction(() => S.selected && S.selected.number === 5 && !!S.plan && !cardScreen.planInFlight);
    assert.equal(await page.isHidden('#p1Empty'), true);
    assert.equal((await page.calls('plan_target')).at(-1).args.device, '\\\\.\\PhysicalDrive5');
  });

  test('a disk in use is shown with its reason and never offered', async (t) => {
    const list = devices(SYSTEM_DISK, disk(1), disk(2, { in_use: 'mounted', fingerprint: null, partitions: [] }),
      disk(3, { in_use: 'raid', fingerprint: null, is_removable: false, bus_type: 'SATA', model: 'Red', vendor: 'WDC' }),
      disk(4, { in_use: 'system', fingerprint: null }), disk(5, { in_use: 'held', fingerprint: null }),
      disk(6, { in_use: 'image', fingerprint: null, dev: '/dev/loop6' }));
    const page = await cardScreen(t, { list_devices: { value: list } });
    await page.waitForFunction(() => !!S.plan);
    assert.deepEqual(await page.$$eval('.drive-card[data-disk]', (cs) => cs.map((c) => c.dataset.disk)), ['1']);
    assert.deepEqual(await page.$$eval('.drive-card.blocked', (cs) => cs.map((c) => [c.disabled, c.querySelector('.drive-meta').textContent])),
      [[true, '32.0 GB，盘上的文件系统正在使用中，不能扫描'], [true, '32.0 GB，系统正占用着它（在别处挂载或被其他程序独占），不能扫描'],
        [true, '32.0 GB，它背后是一个你打不开的镜像文件，不能扫描'], [true, '32.0 GB，它是磁盘阵列（RAID）的一部分，不能扫描']]);
    await page.evaluate(() => document.querySelector('.drive-card.blocked').click());
    assert.equal(await page.evaluate(() => S.selected.number), 1);
    assert.equal((await page.calls('plan_target')).length, 1);
  });

  test('重新检测 keeps the chosen card and its save folder when the card has a new number', async (t) => {
    const page = await cardScreen(t, { list_devices: { value: devices(disk(1), disk(2)) }, pick_folder: { value: '/mnt/save' } });
    await page.waitForFunction(() => !!S.plan);
    await page.evaluate(() => document.querySelector('.drive-card[data-disk="2"]').click());
    await page.waitForFunction(() => S.selected.number === 2 && !cardScreen.planInFlight);
    await page.click('#p1DestPick');
    await page.waitForFunction(() => S.destParent === '/mnt/save' && !cardScreen.planInFlight);
    // Pulled and put back: another number, another /dev name; disk 1 gone meanwhile.
    await page.answer('list_devices', { value: devices(disk(9, { fingerprint: disk(2).fingerprint, dev: '/dev/sdj' })) });
    await page.click('#p1Refresh');
    await page.waitForFunction(() => S.selected && S.selected.number === 9 && !cardScreen.planInFlight);
    const plans = await page.calls('plan_target');
    assert.deepEqual(plans.at(-1).args, { device: '\\\\.\\PhysicalDrive9', parent: '/mnt/save', card: { fingerprint: disk(2).fingerprint, size: disk(2).size } });
    assert.equal(await page.textContent('.drive-card.selected .drive-dev'), '/dev/sdj');
    await page.click('#p1Scan');
    await page.waitForFunction(() => window.__MOCK__.called('start_scan').length > 0);
    const scan = (await page.calls('start_scan')).at(-1).args;
    assert.deepEqual([scan.device, scan.card.fingerprint], ['\\\\.\\PhysicalDrive9', disk(2).fingerprint]);
  });

  test('重新检测 says so when the chosen card is gone, and chooses no other', async (t) => {
    const page = await cardScreen(t, { list_devices: { value: devices(disk(1), disk(2)) } });
    await page.waitForFunction(() => !!S.plan);
    await page.evaluate(() => document.querySelector('.drive-card[data-disk="2"]').click());
    await page.waitForFunction(() => S.selected.number === 2 && !cardScreen.planInFlight);
    await page.answer('list_devices', { value: devices(disk(1), disk(2, { fingerprint: 'ffff0000' })) });
    await page.click('#p1Refresh');
    const said = '你选的SanDisk SD 卡（/dev/sdc，32.0 GB）已经不在了，请插回后再点「重新检测」。';
    await page.waitForFunction(() => !document.getElementById('p1Empty').hidden);
    assert.equal(await page.textContent('#p1Empty'), said);
    assert.equal(await page.toastText(), said);
    assert.equal(await page.evaluate(() => S.selected), null);
    assert.equal(await page.isDisabled('#p1Scan'), true);
    assert.equal(await page.$$eval('.drive-card.selected', (cs) => cs.length), 0);
    // Put back under another number: it is the chosen card again, planned for anew.
    await page.answer('list_devices', { value: devices(disk(1), disk(5, { fingerprint: disk(2).fingerprint })) });
    await page.click('#p1Refresh');
    await page.waitForFunction(() => S.selected && S.selected.number === 5 && !!S.plan && !cardScreen.planInFlight);
    assert.equal((await page.calls('plan_target')).at(-1).args.device, '\\\\.\\PhysicalDrive5');
    assert.equal(await page.isHidden('#p1Empty'), true);
  });

  test('the pulled card is recognised under its new number when 重试 looks for it', async (t) => {
    const page = await cardScreen(t);
    await page.waitForFunction(() => !!S.plan);
    await page.answer('list_devices', { value: devices(disk(4), disk(6, { fingerprint: disk(1).fingerprint })) });
    const found = () => page.evaluate(async () => { const f = await scannedCardNow(); return f.disk ? f.disk.number : null; });
    assert.equal(await found(), 6);
    await page.answer('list_devices', { value: devices(disk(1, { fingerprint: '0000aaaa' })) });
    assert.equal(await found(), null);
  });

  test('order: removable first, system disk never; no card gives the empty state', async (t) => {
    const page = await cardScreen(t, { list_devices: { value: devices(SYSTEM_DISK, disk(5), disk(1, { is_removable: false, bus_type: 'SATA' }), disk(3)) } });
    assert.deepEqual(await page.$$eval('.drive-card', (cs) => cs.map((c) => c.dataset.disk)), ['3', '5', '1']);
    await page.answer('list_devices', { value: devices(SYSTEM_DISK) });
    await page.click('#p1Refresh');
    await page.waitForFunction(() => !document.getElementById('p1Empty').hidden);
    assert.equal(await page.isDisabled('#p1Scan'), true);
    assert.equal(await page.toastText(), '未检测到存储卡。请插入存储卡后重新检测。');
  });
});

describe('failed reads', () => {
  const rows = [
    { name: 'the device list on entering', over: { list_devices: { reject: '调用不了 salvor（/usr/lib/lumivor/salvor）：权限不够' } },
      toast: '读不到设备列表：调用不了 salvor（/usr/lib/lumivor/salvor）：权限不够', empty: '读不到设备列表：调用不了 salvor（/usr/lib/lumivor/salvor）：权限不够' },
    { name: 'the device list on 重新检测, after a click on a card', over: { list_devices: { value: devices(disk(1), disk(2)) } },
      run: async (page) => {
        await page.click('.drive-card[data-disk="2"]');
        await page.waitForFunction(() => S.pickedByUser && !!S.plan);
        await page.answer('list_devices', { reject: '设备列表 JSON 解析失败：x' });
        await page.click('#p1Refresh');
      },
      toast: '读不到设备列表：设备列表 JSON 解析失败：x', empty: '读不到设备列表：设备列表 JSON 解析失败：x' },
    { name: 'the folder picker', over: { pick_folder: { reject: '没有图形界面' } }, run: (page) => page.click('#p1DestPick'),
      toast: '打不开文件夹选择框：没有图形界面', empty: null, dest: '/home/u/Lumivor恢复/本次恢复' }
  ];
  for (const r of rows) {
    test(r.name, async (t) => {
      const page = await cardScreen(t, r.over);
      await page.waitForFunction(() => !cardScreen.planInFlight && document.getElementById('p1DestPath').textContent !== '正在选择…');
      if (r.run) await r.run(page);
      await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
      await page.settleTasks();
      assert.equal(await page.toastText(), r.toast);
      assert.equal(await page.isVisible('#p1Empty') ? await page.textContent('#p1Empty') : null, r.empty);
      if (r.empty) {
        assert.equal(await page.isDisabled('#p1Scan'), true);
        assert.deepEqual(await page.evaluate(() => [S.selected, S.pickedByUser]), [null, false]);
      } else {
        assert.equal(await page.textContent('#p1DestPath'), r.dest);
      }
    });
  }
});

describe('save location', () => {
  const states = [
    { name: 'planned', answer: { value: plan() }, path: '/home/u/Lumivor恢复/本次恢复', free: '/home 可用 62.2 GB。', hint: null, label: '开始扫描', disabled: false },
    { name: 'tight', answer: { value: plan({ tight: true }) }, path: '/home/u/Lumivor恢复/本次恢复', free: '/home 可用 62.2 GB。', hint: '这个位置空间可能不够，扫描可能会提前停止。', label: '仍要继续', disabled: false },
    { name: 'refused', answer: { reject: '这个位置空间不足（/media/u/满 只剩 812 MB），请换一个文件夹。' }, path: '尚未选择保存位置', free: '', hint: '这个位置空间不足（/media/u/满 只剩 812 MB），请换一个文件夹。', label: '开始扫描', disabled: true },
    // A volume is its mount point and label, never the plan's drive letter.
    { name: 'on a labelled volume', answer: { value: plan({ volume_root: '/media/u/DATA', volume: 'G:', volume_label: 'G:', target: '/media/u/DATA/本次恢复' }) },
      volumes: [{ letter: 'G', root: '/media/u/DATA', label: '数据盘', fs: 'exfat' }],
      path: '/media/u/DATA/本次恢复', free: '/media/u/DATA（数据盘）可用 62.2 GB。', hint: null, label: '开始扫描', disabled: false },
    { name: 'without a mount point', answer: { value: plan({ volume_root: '' }) }, path: '/home/u/Lumivor恢复/本次恢复', free: '可用 62.2 GB。', hint: null, label: '开始扫描', disabled: false }
  ];
  for (const s of states) {
    test(s.name, async (t) => {
      const page = await cardScreen(t, { plan_target: s.answer, list_devices: { value: { ...devices(disk(1)), volumes: s.volumes || [] } } });
      await page.waitForFunction(() => document.getElementById('p1DestPath').textContent !== '正在检查…');
      assert.equal(await page.textContent('#p1DestPath'), s.path);
      assert.equal(await page.textContent('#p1DestFree'), s.free);
      assert.equal(await page.isVisible('#p1DestHint') ? await page.textContent('#p1DestHintText') : null, s.hint);
      assert.equal(await page.textContent('#p1Scan'), s.label);
      assert.equal(await page.isDisabled('#p1Scan'), s.disabled);
    });
  }

  test('no card: nothing planned', async (t) => {
    const page = await cardScreen(t, { list_devices: { value: devices() } });
    await page.waitForFunction(() => document.getElementById('p1DestPath').textContent === '尚未选择保存位置');
    assert.equal((await page.calls('plan_target')).length, 0);
    assert.equal(await page.isDisabled('#p1Scan'), true);
  });

  test('plans answered out of order: the one for the card chosen last wins', async (t) => {
    const page = await cardScreen(t, { list_devices: { value: devices(disk(1), disk(2)) }, plan_target: { defer: true } });
    await page.waitForFunction(() => window.__MOCK__.pending.length === 1);
    await page.click('.drive-card[data-disk="2"]');
    await page.waitForFunction(() => window.__MOCK__.pending.length === 2);
    await page.settle('plan_target', { value: plan({ target: '/a/A-wrong' }) });
    await page.settleTasks();
    assert.notEqual(await page.evaluate(() => S.dest), '/a/A-wrong', 'the plan for card 1 came late and is dropped');
    await page.settle('plan_target', { value: plan({ target: '/home/u/B/本次恢复' }) });
    await page.waitForFunction(() => S.dest === '/home/u/B/本次恢复');
    assert.equal(await page.textContent('#p1DestPath'), '/home/u/B/本次恢复');
    const calls = await page.calls('plan_target');
    assert.deepEqual(calls.map((c) => c.args.device), ['\\\\.\\PhysicalDrive1', '\\\\.\\PhysicalDrive2']);
  });

  test('a picked folder reaches plan_target unchanged, backslashes and all', async (t) => {
    const folder = '/media/u/备份\\盘/照片 (2)';
    const page = await cardScreen(t, { pick_folder: { value: folder } });
    await page.waitForFunction(() => !!S.plan);
    await page.click('#p1DestPick');
    await page.waitForFunction(() => window.__MOCK__.called('plan_target').length === 2);
    assert.equal((await page.calls('plan_target'))[1].args.parent, folder);
  });

  // The folder she picked is hers until the task ends: choosing a card again or coming back to step 1
  // keeps it, unless the shell refuses it for the card now chosen.
  const keeps = [
    { name: 'picking the card again keeps the folder she chose', answers: [{ value: plan({ target: '/mnt/save/本次恢复' }) }],
      parents: ['/mnt/save'], path: '/mnt/save/本次恢复', kept: '/mnt/save', toast: null },
    { name: 'a folder refused for the card now chosen falls back to the default place, and says why',
      answers: [{ reject: '请选择存储卡以外的位置。' }, { value: plan() }], parents: ['/mnt/save', null], path: '/home/u/Lumivor恢复/本次恢复',
      kept: null, toast: '你选的保存位置这次用不了：请选择存储卡以外的位置。已改回默认位置。' }
  ];
  for (const k of keeps) {
    test(k.name, async (t) => {
      const page = await cardScreen(t, { list_devices: { value: devices(disk(1), disk(2)) }, pick_folder: { value: '/mnt/save' } });
      await page.waitForFunction(() => !!S.plan);
      await page.answer('plan_target', { value: plan({ target: '/mnt/save/本次恢复' }) });
      await page.click('#p1DestPick');
      await page.waitForFunction(() => S.destParent === '/mnt/save' && !cardScreen.planInFlight);
      const before = (await page.calls('plan_target')).length;
      await page.answer('plan_target', { seq: k.answers });
      await page.evaluate(() => document.querySelector('.drive-card[data-disk="2"]').click());
      await page.waitForFunction((n) => window.__MOCK__.called('plan_target').length === n && !cardScreen.planInFlight, before + k.parents.length);
      await page.settleTasks();
      const calls = (await page.calls('plan_target')).slice(before);
      assert.deepEqual(calls.map((c) => [c.args.device, c.args.parent]), k.parents.map((p) => ['\\\\.\\PhysicalDrive2', p]));
      assert.deepEqual(await page.evaluate(() => [S.dest, S.destParent]), [k.path, k.kept]);
      assert.equal(await page.textContent('#p1DestPath'), k.path);
      assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('show')) ? await page.toastText() : null, k.toast);
      if (k.kept) {
        // Back to step 1 from the step bar: still her folder.
        await page.evaluate(() => goP1());
        assert.equal((await page.calls('plan_target')).at(-1).args.parent, '/mnt/save');
      }
    });
  }

  test('a tight plan: one press accepts and starts', async (t) => {
    const page = await cardScreen(t, { plan_target: { value: plan({ tight: true }) }, start_scan: { never: true } });
    await page.waitForFunction(() => document.getElementById('p1Scan').textContent === '仍要继续');
    await page.click('#p1Scan');
    await page.waitForFunction(() => S.screenName === 'p2live');
    assert.equal(await page.evaluate(() => S.spaceAck), true);
    assert.equal((await page.calls('start_scan')).length, 1);
  });
});
