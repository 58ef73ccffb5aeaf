// The page states the screenshots show.
import { disk, devices, plan, previewReport, liveRecord, records, SESSION, SYSTEM_DISK } from './data.mjs';

const TWO_CARDS = devices(SYSTEM_DISK, disk(1), disk(2, { vendor: 'Kingston', model: 'DataTraveler 3.0', partitions: [{ fs: 'exfat', label: '旅行照片', letter: 'H' }] }));
const CARD_ANSWERS = { list_devices: { value: TWO_CARDS }, plan_target: { value: plan() }, start_scan: { value: { target: plan().target } },
  cancel_scan: { value: null }, resume_info: { value: { can_resume: false } } };

async function toScan(p, liveCount) {
  await p.waitForFunction(() => !document.getElementById('p1Scan').disabled);
  await p.click('#p1Scan');
  await p.waitForFunction(() => S.scanning && !!S.watchdog);
  await p.clock.runFor(65000);
  await p.fire('scan-progress', { t_ms: 1, mode: 'screen', percent: 37.4, files_found: liveCount + 40, phase: null });
  for (let i = 0; i < liveCount; i++) await p.fire('scan-live', liveRecord(i));
  await p.clock.runFor(1500);
  await p.fire('scan-progress', { t_ms: 2, mode: 'screen', percent: 38.9, files_found: liveCount + 41, phase: null });
  await p.clock.runFor(300);
}

// A card of n files whose wall fell behind: all but the newest 260 were passed over, and the last
// progress says what the scan found.
async function toScanAt(p, n) {
  await toScan(p, 0);
  const recs = [];
  for (let i = 0; i < n; i++) recs.push(liveRecord(i, i < n - 260 ? { thumb: null, passed_over: true } : {}));
  await p.evaluate((rs) => rs.forEach((r) => window.__MOCK__.emit('scan-live', r)), recs);
  await p.clock.runFor(100000);
  await p.fire('scan-progress', { t_ms: 3, mode: 'screen', percent: 71.2, files_found: n, phase: null });
  await p.clock.runFor(1000);
}

// How a scan ended: stopped by her, or cut short (the card went away).
const stopped = { exit_code: 0, canceled: true };
const cutShort = { exit_code: 1, canceled: false };

// The scan ends as `ended` says with the results `report`, and she goes from them back to the resume scene.
async function backToResume(p, report, ended) {
  await p.answer('run_preview', { value: report });
  await p.fire('scan-done', { session: SESSION, low_space: false, stage: '', tail: '', ...ended });
  await p.waitForFunction(() => S.screenName === 'p3');
  await p.click('#p3Resume');
  await p.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
}

async function toPreview(p, report) {
  await toScan(p, 12);
  await p.answer('run_preview', { value: report });
  await p.fire('scan-done', { session: SESSION, exit_code: 0, canceled: false, low_space: false, stage: '', tail: '' });
  await p.waitForFunction(() => S.screenName === 'p3' || S.screenName === 'p3empty' || S.screenName === 'p3loading');
}

export const SCENES = [
  { name: 'p0-brand', boot: { elevated: false } },
  { name: 'p0-firstrun', boot: { agreement_accepted: false } },
  { name: 'p0-firstrun-legal', boot: { agreement_accepted: false }, run: (p) => p.click('#frPrivacy') },
  { name: 'p0-uac', boot: { elevated: false }, run: (p) => p.click('#p0Start') },
  { name: 'p0-denied', boot: { elevated: false }, run: (p) => p.evaluate(() => showDenied('')) },
  { name: 'p0-wait', boot: { elevated: false }, answers: { relaunch: { never: true } },
    run: async (p) => { await p.click('#p0Start'); await p.click('#uacGo'); } },
  { name: 'p0-denied-dismissed', boot: { elevated: false },
    answers: { relaunch: { reject: '没有拿到管理员权限（code=126）\n系统的授权窗口被关闭了，没有完成授权。\n可以点“重新授权”再试一次；不知道管理员密码时，请有管理员账户的人来输入。' } },
    run: async (p) => { await p.click('#p0Start'); await p.click('#uacGo'); await p.waitForFunction(() => S.screenName === 'p0denied'); } },
  { name: 'p0-denied-helper-ended', boot: { elevated: false },
    answers: { relaunch: { reject: '没有拿到管理员权限（code=2）\n管理员身份的读卡助手还没准备好就结束了。\n请以管理员身份启动本程序，或请有管理员账户的人来操作。' } },
    run: async (p) => { await p.click('#p0Start'); await p.click('#uacGo'); await p.waitForFunction(() => S.screenName === 'p0denied'); } },
  { name: 'about', boot: { elevated: false }, answers: { check_version: { value: { checked: true, latest: '0.9.0', has_new: true } } },
    run: (p) => p.click('#p0About') },
  { name: 'problem', run: (p) => p.evaluate(() => showProblem({ title: '扫描未能启动', body: '这个位置无法保存文件，请换一个文件夹。\n路径：/media/u/卡 <a>\'"', mainText: '重试', secondText: '返回选卡' })) },
  { name: 'problem-engine-text', run: (p) => p.evaluate(() => showProblem({ title: '现在没法恢复', mainText: '换个位置', secondText: '关闭',
    body: '没法确认保存位置不是原来那张卡\n\n你要保存的位置：/media/u/备份盘/Lumivor恢复/本次恢复\n出问题的设备：/dev/sdb\n' +
      '保存位置的磁盘容量和原来那张卡一模一样，而设备标识又对不上——这既可能是另一块同容量的盘，也可能是这张卡被重新分区过，排除不了是同一块。\n\n' +
      '为稳妥起见，这一单先不写。请换一块**容量明显不同**的其他盘保存，例如：\n    - /home（剩 62.2 GB）\n    - /media/u/备份盘（卷标 备份盘，剩 120.5 GB）' })) },
  { name: 'p1-place-refused', answers: CARD_ANSWERS,
    run: async (p) => {
      await p.waitForFunction(() => !document.getElementById('p1Scan').disabled);
      await p.click('#p1Scan');
      await p.waitForFunction(() => S.scanning);
      const words = ['没法确认保存位置不是原来那张卡', '', '你要保存的位置：/home/u/Lumivor恢复/本次恢复', '出问题的设备：/dev/sdb',
        '读不到保存位置所在磁盘的设备标识（可能是权限不够，或者这块盘不回报身份信息），没法证明它不是原来那张卡。', '',
        '为稳妥起见，这一单先不写。请换一块**容量明显不同**的其他盘保存，例如：', '    - /media/u/备份盘（卷标 备份盘，剩 120.5 GB）'];
      await p.fire('scan-done', { session: null, exit_code: 3, canceled: false, low_space: false, stage: '',
        tail: words.map((w) => '[stderr] ' + w).join('\n') });
      await p.waitForFunction(() => S.screenName === 'p1');
    } },
  { name: 'p1-two-cards', answers: CARD_ANSWERS, run: (p) => p.waitForFunction(() => !document.getElementById('p1Scan').disabled) },
  { name: 'p1-list-failed', answers: { ...CARD_ANSWERS, list_devices: { reject: '调用不了 salvor（/usr/lib/lumivor/salvor）：Permission denied (os error 13)' } },
    run: (p) => p.waitForFunction(() => !document.getElementById('p1Empty').hidden) },
  { name: 'p1-many-cards', answers: { ...CARD_ANSWERS, list_devices: { value: devices(SYSTEM_DISK, ...[1, 2, 3, 4, 5, 6].map((n) => disk(n))) } },
    run: async (p) => {
      await p.waitForFunction(() => !document.getElementById('p1Scan').disabled);
      await p.evaluate(() => document.querySelector('.drive-card[data-disk="4"]').click());
      await p.waitForFunction(() => S.selected.number === 4 && !document.getElementById('p1Scan').disabled);
    } },
  { name: 'p1-in-use', answers: { ...CARD_ANSWERS, list_devices: { value: devices(SYSTEM_DISK, disk(1),
    disk(2, { in_use: 'mounted', fingerprint: null, vendor: 'WDC', model: 'Elements', is_removable: false, partitions: [] }),
    disk(3, { in_use: 'lvm', fingerprint: null, vendor: 'Samsung', model: 'SSD 870', is_removable: false, bus_type: 'SATA', partitions: [] })) } },
    run: (p) => p.waitForFunction(() => !document.getElementById('p1Scan').disabled) },
  { name: 'p1-odd-labels', answers: { ...CARD_ANSWERS, list_devices: { value: devices(SYSTEM_DISK, disk(1, { vendor: 'Acme\u202e',
    partitions: [{ fs: 'vfat', label: 'CAM\u202eA\nB', letter: null, mount_point: '/media/u/x' }, { fs: 'exfat', label: '\u05d0\u05d1\u05d2', letter: null, mount_point: null }] }), disk(2)) } },
    run: (p) => p.waitForFunction(() => !document.getElementById('p1Scan').disabled) },
  { name: 'p1-card-gone', answers: CARD_ANSWERS,
    run: async (p) => {
      await p.waitForFunction(() => !document.getElementById('p1Scan').disabled);
      await p.evaluate(() => document.querySelector('.drive-card[data-disk="2"]').click());
      await p.waitForFunction(() => S.selected && S.selected.number === 2 && !cardScreen.planInFlight);
      await p.answer('list_devices', { value: devices(SYSTEM_DISK, disk(1)) });
      await p.click('#p1Refresh');
      await p.waitForFunction(() => !document.getElementById('p1Empty').hidden);
    } },
  { name: 'p1-two-alike-asked', answers: { ...CARD_ANSWERS, list_devices: { value: devices(SYSTEM_DISK, disk(1), disk(2, { fingerprint: disk(1).fingerprint })) } },
    run: async (p) => {
      await p.waitForFunction(() => !document.getElementById('p1Scan').disabled);
      await p.click('.drive-card[data-disk="2"]');
      await p.waitForFunction(() => S.selected && S.selected.number === 2 && !cardScreen.planInFlight);
      await p.answer('list_devices', { value: devices(SYSTEM_DISK, disk(1), disk(5, { fingerprint: disk(1).fingerprint })) });
      await p.click('#p1Refresh');
      await p.waitForFunction(() => !document.getElementById('p1Empty').hidden);
    } },
  { name: 'p1-refused', answers: { ...CARD_ANSWERS, plan_target: { reject: '请选择存储卡以外的位置。' } },
    run: (p) => p.waitForFunction(() => !document.getElementById('p1DestHint').hidden) },
  { name: 'p1-tight', answers: { ...CARD_ANSWERS, plan_target: { value: plan({ tight: true, free: 20 * 1024 ** 3 }) } },
    run: (p) => p.waitForFunction(() => !document.getElementById('p1DestHint').hidden) },
  { name: 'p2-live-wall', answers: CARD_ANSWERS, run: (p) => toScan(p, 60) },
  { name: 'p2-live-wall-5000', answers: CARD_ANSWERS, run: (p) => toScanAt(p, 5000) },
  { name: 'p2-estimate', answers: CARD_ANSWERS, run: async (p) => {
    await toScan(p, 0);
    await p.fire('scan-progress', { t_ms: 3, mode: 'estimate', percent: null, files_found: 5, phase: '第 1 轮扫描中' });
  } },
  { name: 'p2-ended', answers: { ...CARD_ANSWERS, run_preview: { never: true } }, run: async (p) => {
    await toScan(p, 60);
    await p.fire('scan-done', { session: SESSION, exit_code: 0, canceled: false, low_space: false, stage: '', tail: '' });
    await p.waitForFunction(() => S.screenName === 'p3loading');
    await p.click('#steps [data-step="2"]');
    await p.waitForFunction(() => S.screenName === 'p2live');
  } },
  { name: 'p2-stopped', answers: { ...CARD_ANSWERS, run_preview: { never: true } }, run: async (p) => {
    await toScan(p, 60);
    await p.click('#p2lAction');
    await p.fire('scan-done', { session: SESSION, exit_code: 0, canceled: true, low_space: false, stage: '', tail: '' });
    await p.waitForFunction(() => S.screenName === 'p3loading');
    await p.click('#steps [data-step="2"]');
    await p.waitForFunction(() => S.screenName === 'p2live');
  } },
  { name: 'p2-pulled', answers: CARD_ANSWERS, run: async (p) => { await toScan(p, 8); await p.evaluate(() => devicePulled()); } },
  { name: 'p2-pulled-still-out', answers: CARD_ANSWERS, run: async (p) => {
    await toScan(p, 8);
    await p.evaluate(() => devicePulled());
    await p.answer('list_devices', { value: devices() });
    await p.fire('scan-done', { session: SESSION, exit_code: 0, canceled: true, low_space: false, stage: '', tail: '' });
    await p.click('#p2pRescan');
    await p.waitForFunction(() => document.getElementById('p2pText').textContent.startsWith('仍未检测到'));
  } },
  // The card put in after the pull looks like the scanned one, and the engine found other photos on it.
  { name: 'p2-pulled-other-card', answers: CARD_ANSWERS, run: async (p) => {
    await toScan(p, 8);
    await p.evaluate(() => devicePulled());
    await p.fire('scan-done', { session: SESSION, exit_code: 6, canceled: false, low_space: false, stage: '',
      tail: '[stderr] 插着的这张卡不是扫描的那张，不能续扫' });
    await p.waitForFunction(() => document.getElementById('p2pTitle').textContent === '插着的这张卡不是扫描的那张');
  } },
  { name: 'p2-pulled-alike', answers: CARD_ANSWERS, run: async (p) => {
    await toScan(p, 8);
    await p.evaluate(() => devicePulled());
    await p.answer('list_devices', { value: devices(SYSTEM_DISK, disk(3, { fingerprint: disk(1).fingerprint }), disk(4, { fingerprint: disk(1).fingerprint, dev: '/dev/sdj' })) });
    await p.fire('scan-done', { session: SESSION, exit_code: 0, canceled: true, low_space: false, stage: '', tail: '' });
    await p.click('#p2pRescan');
    await p.waitForFunction(() => !document.getElementById('p2pCards').hidden);
  } },
  { name: 'p2-resume-point', answers: { ...CARD_ANSWERS, resume_info: { value: { can_resume: true, percent: 10.9, elapsed_sec: 300, total: 0, live: [] } } },
    run: async (p) => {
      await toScan(p, 12);
      await p.fire('scan-progress', { t_ms: 4, mode: 'screen', percent: 76.4, files_found: 53, phase: null });
      await backToResume(p, previewReport(40, { scan: { canceled: false, cut_short: true, cancel_point_percent: 11.2, total_files: 40 } }), cutShort);
    } },
  { name: 'p2-resume-refused', answers: { ...CARD_ANSWERS, resume_info: { value: { can_resume: true, percent: 40.2, elapsed_sec: 100, total: 0, live: [] } },
    resume_scan: { reject: '你选的那张卡已经不在这个位置了（可能被拔出，或插回后换了位置）。请点「重新检测」，再选一次要扫描的卡。' } },
    run: async (p) => {
      await toScan(p, 12);
      await p.click('#p2lAction');
      await backToResume(p, previewReport(40, { scan: { canceled: true, cancel_point_percent: 40.2, total_files: 40 } }), stopped);
      await p.answer('list_devices', { value: devices(SYSTEM_DISK) });
      await p.click('#p2lAction');
      await p.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 1 && S.scanAction === 'resume' && !S.scanning);
      await p.waitForFunction(() => document.getElementById('p2lSub').textContent.startsWith('没找到'));
    } },
  { name: 'p3-preview', answers: CARD_ANSWERS, run: (p) => toPreview(p, previewReport(150)) },
  { name: 'p3-preview-5000', answers: CARD_ANSWERS, run: async (p) => {
    await toPreview(p, previewReport(5000));
    // Half way down the grid, after its pages came in, where the blocks above were dropped.
    for (let i = 0; i < 30; i++) {
      await p.evaluate(() => { const g = document.getElementById('p3Grid'); g.scrollTop = g.scrollHeight; });
      await p.waitForTimeout(30);
    }
    await p.evaluate(() => { const g = document.getElementById('p3Grid'); g.scrollTop = g.scrollHeight / 2; });
    await p.waitForTimeout(300);
  } },
  { name: 'p3-preview-stopped', answers: CARD_ANSWERS, run: async (p) => {
    await toPreview(p, previewReport(150, { scan: { canceled: true, cancel_point_percent: 42.3, total_files: 150 },
      summary: { ...previewReport(150).summary, video_thumb_note: '有 12 个视频这次没读出画面，不代表不能恢复' } }));
    await p.click('[data-tab="video"]');
    await p.click('#p3CleanToggle');
  } },
  { name: 'p3-preview-broken', answers: CARD_ANSWERS, run: (p) => toPreview(p, previewReport(50)) },
  { name: 'p3-viewer', answers: CARD_ANSWERS, run: async (p) => { await toPreview(p, previewReport(150)); await p.click('.photo-cell[data-idx="3"] .pic'); } },
  { name: 'p3-empty', answers: CARD_ANSWERS, run: (p) => toPreview(p, previewReport(0)) },
  { name: 'p3-organize-failed', answers: CARD_ANSWERS, run: async (p) => {
    await toScan(p, 3);
    await p.answer('run_preview', { reject: '预览失败：No space left on device (os error 28)' });
    await p.fire('scan-done', { session: SESSION, exit_code: 0, canceled: false, low_space: false, stage: '', tail: '' });
    await p.waitForFunction(() => !document.getElementById('p3lRetry').hidden);
  } },
  { name: 'p3-card-back', answers: CARD_ANSWERS, run: async (p) => {
    await toPreview(p, previewReport(3, { organize: { ok: false, card_problem: true, phase: 'blocked' } }));
    await p.waitForFunction(() => !document.getElementById('p3lRetry').hidden);
  } },
  { name: 'p3-cut-short', answers: { ...CARD_ANSWERS, resume_info: { value: { can_resume: true, percent: 8, elapsed_sec: 30, total: 0, live: [] } } },
    run: (p) => toPreview(p, previewReport(40, { scan: { canceled: false, cut_short: true, cancel_point_percent: 8.4, total_files: 40 } })) },
  { name: 'p5-run', answers: { ...CARD_ANSWERS, check_recover: { value: { ok: true, kind: 'ok' } }, export_files: { never: true } },
    run: async (p) => {
      await toPreview(p, previewReport(150));
      await p.click('#p3Recover');
      await p.waitForFunction(() => S.exportBusy);
      await p.fire('export-progress', { phase: 'start', done: 0, total: 130, failed: 0 });
      await p.fire('export-progress', { phase: 'bytes', done: 41, total: 130, failed: 0, name: 'f0001041.mp4', file_bytes: 31457280, file_size: 83886080, bytes: 52428800 });
      await p.clock.runFor(7000);
      await p.waitForTimeout(500);  // the bar's width transition runs on real time
    } },
  { name: 'p5-done', answers: { ...CARD_ANSWERS, check_recover: { value: { ok: true, kind: 'ok' } },
    export_files: { value: { code: 1, ok: 128, count: 130, bytes: 734003200, failed: ['f0001005.jpg', 'f0001022.jpg'],
      failed_detail: [{ name: 'f0001005.jpg', rel: 'recovered.1/f0001005.jpg', reason: '读回校验不一致——卡上这一段可能已经坏了' },
        { name: 'f0001022.jpg', rel: 'recovered.1/f0001022.jpg', reason: '写入失败' }],
      dest: plan().target, actual_dest: plan().target, stderr: '', record: { id: 'x' } } } },
    run: async (p) => { await toPreview(p, previewReport(150)); await p.click('#p3Recover'); await p.waitForFunction(() => S.screenName === 'p5done'); await p.click('#p5dFailToggle'); } },
  { name: 'p5-done-copies', answers: { ...CARD_ANSWERS, check_recover: { value: { ok: true, kind: 'ok' } },
    export_files: { value: { code: 0, ok: 130, count: 130, bytes: 734003200, failed: [], failed_detail: [],
      copied: [{ name: 'f0001005.jpg', rel: 'recovered.1/f0001005.jpg' }, { name: 'f0001022.mov', rel: 'recovered.1/f0001022.mov' }],
      dest: plan().target, actual_dest: plan().target, stderr: '', record: { id: 'x' } } } },
    run: async (p) => { await toPreview(p, previewReport(150)); await p.click('#p3Recover'); await p.waitForFunction(() => S.screenName === 'p5done'); await p.click('#p5dCopyToggle'); } },
  { name: 'p5-done-after-resume', answers: { ...CARD_ANSWERS, check_recover: { value: { ok: true, kind: 'ok' } },
    resume_info: { value: { can_resume: true, percent: 40.2, elapsed_sec: 100, total: 0, live: [] } }, resume_scan: { value: { session_live: SESSION } },
    export_files: { value: { code: 0, ok: 3, count: 3, bytes: 3145728, failed: [], failed_detail: [], actual_dest: plan().target, stderr: '', record: { id: 'x' } } } },
    run: async (p) => {
      await toScan(p, 3);
      await p.click('#p2lAction');
      await p.answer('run_preview', { value: previewReport(3, { scan: { canceled: true, cancel_point_percent: 40.2, total_files: 3 } }) });
      await p.fire('scan-done', { session: SESSION, exit_code: 0, canceled: true, low_space: false, stage: '', tail: '' });
      await p.waitForFunction(() => S.screenName === 'p3');
      await p.click('#p3Recover');
      await p.waitForFunction(() => S.screenName === 'p5done');
      await p.click('[data-step="3"]');
      await p.waitForFunction(() => S.screenName === 'p3');
      await p.click('#p3Resume');
      await p.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
      await p.answer('run_preview', { value: previewReport(9) });
      await p.answer('export_files', { value: { code: 0, ok: 9, count: 9, bytes: 9437184, failed: [], failed_detail: [], actual_dest: plan().target + ' (2)', stderr: '', record: { id: 'y' } } });
      await p.click('#p2lAction');
      await p.waitForFunction(() => S.scanning && !!S.watchdog);
      await p.fire('scan-done', { session: SESSION, exit_code: 0, canceled: false, low_space: false, stage: '', tail: '' });
      await p.waitForFunction(() => S.screenName === 'p3');
      await p.click('[data-step="4"]');
      await p.waitForFunction(() => S.screenName === 'p5done' && window.__MOCK__.called('export_files').length === 2);
    } },
  { name: 'p5-done-5000', answers: { ...CARD_ANSWERS, check_recover: { value: { ok: true, kind: 'ok' } },
    export_files: { value: { code: 0, ok: 4881, count: 4881, bytes: 1567000000, failed: [], failed_detail: [], dest: plan().target,
      actual_dest: plan().target, stderr: '', record: { id: 'x' }, elapsed_ms: 22400 } } },
    run: async (p) => { await toPreview(p, previewReport(5000)); await p.click('#p3Recover'); await p.waitForFunction(() => S.screenName === 'p5done'); } },
  { name: 'p5-run-failed', answers: { ...CARD_ANSWERS, check_recover: { value: { ok: true, kind: 'ok' } }, export_files: { value: { code: 4, ok: 0, failed: [], failed_detail: [] } } },
    run: async (p) => {
      await toPreview(p, previewReport(150));
      await p.click('#p3Recover');
      await p.waitForFunction(() => !!document.querySelector('.overlay.active'));
      await p.click('#pbSecond');
    } },
  { name: 'p5-open-failed', answers: { ...CARD_ANSWERS, check_recover: { value: { ok: true, kind: 'ok' } }, open_path: { reject: '打不开文件夹：这台电脑上没有能打开文件夹的程序。' },
    export_files: { value: { code: 0, ok: 130, count: 130, bytes: 734003200, failed: [], failed_detail: [], dest: plan().target, actual_dest: plan().target, stderr: '', record: { id: 'x' } } } },
    run: async (p) => {
      await toPreview(p, previewReport(150));
      await p.click('#p3Recover');
      await p.waitForFunction(() => S.screenName === 'p5done');
      await p.click('#p5dOpen');
      await p.waitForFunction(() => !!document.querySelector('.overlay.active'));
    } },
  // The card pulled while the recovery was being prepared: the engine's words, without its mark or number.
  { name: 'p5-card-gone-preparing', answers: { ...CARD_ANSWERS, check_recover: { value: { ok: true, kind: 'ok' } },
    export_files: { reject: '✗ 读不到源设备（卡插着吗？）：/dev/sdb\n读不到这张卡（/dev/sdb）：它不在电脑上了，可能已经被拔出。请把卡插回电脑，再试一次。 (os error 2)' } },
    run: async (p) => {
      await toPreview(p, previewReport(150));
      await p.click('#p3Recover');
      await p.waitForFunction(() => !!document.querySelector('.overlay.active'));
    } },
  // A second recovery into the same folder: the numbered names are said.
  { name: 'p5-done-renamed', answers: { ...CARD_ANSWERS, check_recover: { value: { ok: true, kind: 'ok' } },
    export_files: { value: { code: 0, ok: 130, count: 130, bytes: 734003200, failed: [], failed_detail: [], dest: plan().target, actual_dest: plan().target,
      stderr: '', record: { id: 'x' }, manifest: plan().target + '/export-manifest_1.json',
      renamed: Array.from({ length: 130 }, (_, i) => ({ name: `f${String(1000 + i).padStart(7, '0')}_1.jpg`, rel: `recovered.1/f${String(1000 + i).padStart(7, '0')}.jpg` })) } } },
    run: async (p) => { await toPreview(p, previewReport(150)); await p.click('#p3Recover'); await p.waitForFunction(() => S.screenName === 'p5done'); } },
  { name: 'p1-scan-not-started', answers: { ...CARD_ANSWERS, start_scan: { reject: '设备列表超时' } }, run: async (p) => {
    await p.waitForFunction(() => !document.getElementById('p1Scan').disabled);
    await p.click('#p1Scan');
    await p.waitForFunction(() => !!document.querySelector('.overlay.active'));
  } },
  // Of two cards alike she picked one, and the engine found other photos on it: the other is offered.
  { name: 'p2-pulled-refused-alike', answers: { ...CARD_ANSWERS, resume_info: { value: { can_resume: true, percent: 30, elapsed_sec: 100, total: 0, live: [] } },
    resume_scan: { value: { session_live: SESSION } } }, run: async (p) => {
    await toScan(p, 8);
    await p.evaluate(() => devicePulled());
    await p.answer('list_devices', { value: devices(SYSTEM_DISK, disk(3, { fingerprint: disk(1).fingerprint }), disk(4, { fingerprint: disk(1).fingerprint, dev: '/dev/sdj' })) });
    await p.fire('scan-done', { session: SESSION, exit_code: 0, canceled: true, low_space: false, stage: '', tail: '' });
    await p.click('#p2pRescan');
    await p.waitForFunction(() => !document.getElementById('p2pCards').hidden);
    await p.click('#p2pCards .drive-card[data-disk="4"]');
    await p.waitForFunction(() => S.screenName === 'p2live' && S.scanAction === 'resume');
    await p.click('#p2lAction');
    await p.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 1);
    await p.fire('scan-done', { session: SESSION, exit_code: 6, canceled: false, low_space: false, stage: '', tail: '[stderr] 插着的这张卡不是扫描的那张，不能续扫' });
    await p.waitForFunction(() => S.screenName === 'p2pulled' && !document.getElementById('p2pCards').hidden);
  } },
  // Pulled at 30 % before a break point was written: the resume starts over, and says so.
  { name: 'p2-resume-from-start', answers: { ...CARD_ANSWERS, resume_info: { value: { can_resume: true, percent: 0, stopped_percent: 30.2, from_start: false, elapsed_sec: 300, total: 0, live: [] } } },
    run: async (p) => {
      await toScan(p, 12);
      await backToResume(p, previewReport(40, { scan: { canceled: false, cut_short: true, cancel_point_percent: 30.2, total_files: 40 } }), cutShort);
    } },
  // Her resume refused for a reason of the engine's own, before it named the session: its words, and 重试.
  { name: 'p2-resume-refused-engine', answers: { ...CARD_ANSWERS, resume_info: { value: { can_resume: true, percent: 40.2, elapsed_sec: 100, total: 0, live: [] } },
    resume_scan: { value: { session_live: SESSION } } }, run: async (p) => {
    await toScan(p, 8);
    await p.click('#p2lAction');
    await backToResume(p, previewReport(40, { scan: { canceled: true, cancel_point_percent: 40.2, total_files: 40 } }), stopped);
    await p.click('#p2lAction');
    await p.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 1 && !!S.watchdog);
    await p.fire('scan-done', { session: null, exit_code: 1, canceled: false, low_space: false, stage: '',
      tail: '[stderr] 打开会话失败: 不能从这里读：/dev/loop11\n[stderr] 系统正占用着这块盘（它在别处挂载着，或被别的程序独占）。' });
    await p.waitForFunction(() => S.screenName === 'p2pulled');
  } },
  // That resume under way: it reads from the card's start and counts the files it finds again once.
  { name: 'p2-resume-restarted', answers: { ...CARD_ANSWERS, resume_scan: { value: { session_live: SESSION } },
    resume_info: { value: { can_resume: true, percent: 0, stopped_percent: 27.3, from_start: false, elapsed_sec: 95, total: 3,
      live: Array.from({ length: 3 }, (_, i) => liveRecord(i, { type: 'image', ext: 'jpg' })) } } },
    run: async (p) => {
      await toScan(p, 3);
      await backToResume(p, previewReport(3, { scan: { canceled: false, cut_short: true, cancel_point_percent: 27.3, total_files: 3 } }), cutShort);
      await p.click('#p2lAction');
      await p.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 1);
      await p.clock.runFor(2000);
      await p.fire('scan-progress', { t_ms: 2000, mode: 'screen', percent: 2.1, files_found: 6, phase: null });
      await p.clock.runFor(1000);
    } },
  // A resume refused for a card the system holds: the advice names this screen's button.
  { name: 'p2-resume-in-use', answers: { ...CARD_ANSWERS, resume_info: { value: { can_resume: true, percent: 40.2, elapsed_sec: 100, total: 0, live: [] } },
    resume_scan: { reject: '你选的那张卡还插着，但现在被系统占用着（在别处挂载，或被别的程序独占），这时不能扫描它。请先让系统放开它，再点「重新检测」。' } },
    run: async (p) => {
      await toScan(p, 8);
      await p.click('#p2lAction');
      await backToResume(p, previewReport(40, { scan: { canceled: true, cancel_point_percent: 40.2, total_files: 40 } }), stopped);
      await p.click('#p2lAction');
      await p.waitForFunction(() => window.__MOCK__.called('resume_scan').length === 1 && S.scanAction === 'resume');
      await p.clock.runFor(6000);
    } },
  // Pulled at 28.6 % before a break point was written: the scene says one figure for where it stopped.
  { name: 'p2-resume-after-pull', answers: { ...CARD_ANSWERS, resume_info: { value: { can_resume: true, percent: 0, stopped_percent: 28.6, from_start: false, elapsed_sec: 95, total: 23, live: Array.from({ length: 18 }, (_, i) => liveRecord(i, { type: 'image', ext: 'jpg' })) } } },
    run: async (p) => {
      await toScan(p, 12);
      await backToResume(p, previewReport(23, { scan: { canceled: false, cut_short: true, cancel_point_percent: 28.6, total_files: 23 } }), cutShort);
    } },
  // The engine's own end says the card went away, before the card watch looked.
  { name: 'p2-pulled-engine-first', answers: CARD_ANSWERS, run: async (p) => {
    await toScan(p, 8);
    await p.fire('scan-done', { session: SESSION, exit_code: 1, canceled: false, card_gone: true, low_space: false, stage: '', tail: '' });
    await p.waitForFunction(() => S.screenName === 'p2pulled');
  } },
  // Another card chosen, hers out: 继续扫描 in the results comes to a scene that asks for her card.
  { name: 'p2-resume-needs-card', answers: { ...CARD_ANSWERS, resume_info: { value: { can_resume: true, percent: 7.2, stopped_percent: 7.2, elapsed_sec: 95,
    total: 0, live: [], device_bytes: 64 * 1024 ** 3, fingerprint: '0badcafe' } } },
    run: async (p) => {
      await toScan(p, 12);
      await p.click('#p2lAction');
      await backToResume(p, previewReport(40, { scan: { canceled: true, cancel_point_percent: 7.2, total_files: 40 } }), stopped);
    } },
  // Elevated, the session names an image file she cannot read.
  { name: 'p3-image-not-hers', answers: CARD_ANSWERS, run: async (p) => {
    await toPreview(p, previewReport(3, { organize: { ok: false, card_problem: true, phase: 'blocked',
      reason: '读不到/home/u/相机备份/card.img：它不是磁盘列表里的盘，也不是你自己能读的镜像文件。 (os error 13)' } }));
    await p.waitForFunction(() => !document.getElementById('p3lRetry').hidden);
  } },
  // The save place's hint came after the list was scrolled to the chosen card.
  { name: 'p1-many-cards-hint', answers: { ...CARD_ANSWERS, list_devices: { value: devices(SYSTEM_DISK, ...[1, 2, 3, 4, 5, 6, 7, 8].map((n) => disk(n))) } },
    run: async (p) => {
      await p.waitForFunction(() => !document.getElementById('p1Scan').disabled);
      await p.answer('plan_target', { value: plan({ tight: true, free: 20 * 1024 ** 3 }) });
      await p.evaluate(() => document.querySelector('.drive-card[data-disk="7"]').click());
      await p.waitForFunction(() => S.selected.number === 7 && !cardScreen.planInFlight && !document.getElementById('p1DestHint').hidden);
      await p.waitForTimeout(100);
    } },
  // The folder chooser mounted her card: the card area says so, once.
  { name: 'p1-card-mounted', answers: { ...CARD_ANSWERS, pick_folder: { value: '/media/u/CANON/照片' },
    list_devices: { value: devices(SYSTEM_DISK, disk(1, { dev: '/dev/loop11', partitions: [{ fs: 'vfat', label: 'CANON', letter: null, mount_point: null }] })) } },
    run: async (p) => {
      await p.waitForFunction(() => !document.getElementById('p1Scan').disabled);
      await p.answer('plan_target', { reject: '你选的那张卡还插着，但现在被系统挂载着在用（比如在文件管理器里打开了它，或选了它上面的文件夹来保存），这时不能扫描它。请在文件管理器里弹出（卸载）它，再点「重新检测」；找回的文件请保存到别的盘上。' });
      await p.answer('list_devices', { value: devices(SYSTEM_DISK, disk(1, { dev: '/dev/loop11', in_use: 'mounted', fingerprint: null, partitions: [] })) });
      await p.click('#p1DestPick');
      await p.waitForFunction(() => !document.getElementById('p1Empty').hidden);
    } },
  // The card pulled before 恢复所选文件: the check's dialog says so once.
  { name: 'p3-card-gone-check', answers: { ...CARD_ANSWERS, check_recover: { value: { ok: false, kind: 'card',
    message: '读不到源设备（卡插着吗？）：扫描时的那张卡（现在不在电脑上）\n读不到这张卡：它不在电脑上了，可能已经被拔出。请把卡插回电脑，再试一次。 (os error 6)\n\n恢复要回卡上按地址重新读一遍，所以卡必须插着。' } } },
    run: async (p) => {
      await toPreview(p, previewReport(150));
      await p.click('#p3Recover');
      await p.waitForFunction(() => !!document.querySelector('.overlay.active'));
    } },
  { name: 'records-diag', answers: { list_export_records: { value: records(3) }, list_devices: { value: devices(SYSTEM_DISK, disk(1, { fingerprint: '1a2b3c4d', dev: '/dev/loop11' })) } },
    run: async (p) => {
      await p.evaluate(() => openRecords());
      await p.waitForFunction(() => !document.getElementById('recList').hidden);
      await p.click('#recDiag');
      await p.waitForFunction(() => /loop11/.test(document.getElementById('recList').textContent));
    } },
  { name: 'records-unreadable', boot: { elevated: false }, answers: { list_export_records: { reject: '读不到 /home/u/.local/share/Lumivor恢复/export-records.jsonl：Permission denied (os error 13)' } },
    run: async (p) => {
      await p.evaluate(() => openRecords());
      await p.waitForFunction(() => !document.getElementById('recEmpty').hidden);
    } },
  { name: 'records', answers: { list_export_records: { value: records(3) } }, boot: { elevated: false },
    run: async (p) => {
      await p.answer('list_export_records', { value: { ...records(3), items: [
        ...records(3).items.slice(0, 1).map((r) => ({ ...r, files_failed: 2, repeat_of: '20261112-0001', exported_at: '2026-11-12T10:05:40' })),
        ...records(3).items.slice(1) ], problems: ['第 7 行不是一条恢复记录："files_ok" 不是数字'] } });
      await p.click('#p0Records');
      await p.waitForFunction(() => !document.getElementById('recList').hidden);
    } }
];
