// The page's logic: host bridge, shared state, screens and overlays, the four steps.
// A classic script on purpose: `S` and the helpers are global names.
'use strict';

/* ---------- host bridge ---------- */

var HOST = window.__LUMIVOR__ || null;
var NOT_IN_HOST = '页面没有在 Lumivor·恢复 程序里打开，无法调用本机功能';

var invoke = (HOST && HOST.core && typeof HOST.core.invoke === 'function')
  ? function (name, args) { return HOST.core.invoke(name, args); }
  : function () { return Promise.reject(new Error(NOT_IN_HOST)); };

var listen = (HOST && HOST.event && typeof HOST.event.listen === 'function')
  ? function (event, handler) { return HOST.event.listen(event, handler); }
  : function () { return Promise.resolve(function () {}); };

var fileSrc = (HOST && HOST.core && typeof HOST.core.convertFileSrc === 'function')
  ? function (path) { return HOST.core.convertFileSrc(path); }
  : function (path) { return path; };

/* ---------- lookup and constants ---------- */

function $(selector, root) { return (root || document).querySelector(selector); }
function $$(selector, root) { return Array.prototype.slice.call((root || document).querySelectorAll(selector)); }

var STEPS = ['选卡', '扫描', '预览', '恢复'];
var TABS = [
  { key: 'image', label: '照片' }, { key: 'video', label: '视频' },
  { key: 'doc', label: '文档' }, { key: 'other', label: '其他' }
];
var CAT_LABEL = { image: '照片', video: '视频', doc: '文档', other: '其他' };
var CAT_ICON = { image: 'images', video: 'film', doc: 'file', other: 'box' };
var CLEAN_LABEL = { dup: '重复', frag: '无效碎片', junk: '系统文件' };

function isCleaned(f) { return !!(f.junk || f.duplicate_of || f.status === 'fragment'); }
function cleanReason(f) { return f.junk ? 'junk' : (f.duplicate_of ? 'dup' : 'frag'); }

/* ---------- shared state ---------- */

function zeroCounts() { return { image: 0, video: 0, doc: 0, other: 0 }; }

var S = {
  boot: null, devices: null, selected: null, pickedByUser: false, session: null, plan: null,
  spaceAck: false, lowSpaceStop: false, pickFor: null, preview: null, tab: 'image', shown: 60,
  dest: null, actualDest: null, exportBusy: false, scanning: false, startedAt: 0, lastFiles: 0,
  watchdog: null, ticker: null, tipTimer: null, tipIdx: 0, cleanOpen: false, unpicked: new Set(),
  etaText: '', canResume: null, live: [], liveRendered: 0, liveFollow: true, liveTotal: 0,
  liveNewestAt: 0, pct: null, scanAction: 'stop', stepIdx: 0, screenName: '', navBusy: false,
  beforeRecords: null, resume: null, typeCounts: zeroCounts(), techSample: null, techSpeed: 0,
  lastFailRels: []
};

/* ---------- helpers ---------- */

function fmt(n) {
  var v = Number(n);
  if (n == null || isNaN(v)) v = 0;
  return v.toLocaleString('en-US', { maximumFractionDigits: 3 });
}

function humanSize(b) {
  var units = ['B', 'KB', 'MB', 'GB', 'TB'];
  var v = Number(b);
  if (b == null || isNaN(v)) v = 0;
  var u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  if (v >= 1023.95 && u < units.length - 1) { v /= 1024; u++; }
  if (u === 0) return v + ' B';
  return v.toFixed(1) + ' ' + units[u];
}

// Names of files, folders and cards on Linux may hold any of these, the single quote included.
function esc(s) {
  if (s == null) return '';
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// Commands reject with a plain string; the fallbacks and the page's own failures with an Error.
function errText(e) {
  if (e == null) return '';
  if (typeof e === 'string') return e;
  if (e.message != null) return String(e.message);
  return String(e);
}

var toastTimer = null;
function toast(msg) {
  var el = $('#toast');
  el.textContent = msg == null ? '' : String(msg);
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { el.classList.remove('show'); }, 4200);
}

/* ---------- start-up ---------- */

var launchReported = false;
// The usage report says "someone uses this", which the user agrees to in the consent overlay; it goes
// out only once that consent is stored.
function reportLaunch() {
  if (launchReported) return;
  launchReported = true;
  reportEvent('launch');
}

function reportEvent(name) {
  try {
    var p = invoke('report_event', { name: name });
    if (p && typeof p.catch === 'function') p.catch(function () {});
  } catch (e) { /* a usage report never matters to the user */ }
}

function checkNewVersion() {
  var p;
  try { p = invoke('check_version'); } catch (e) { return Promise.resolve(); }
  return Promise.resolve(p).then(function (r) {
    if (!r || r.has_new !== true) return;
    var el = $('#newVer');
    el.textContent = '有新版本 ' + (r.latest == null ? '' : String(r.latest)) + '，联系客服获取';
    el.dataset.hasNew = '1';
    paintNewVer(S.screenName);
  }, function () {});
}

async function boot() {
  try {
    S.boot = await invoke('bootstrap');
  } catch (e) {
    toast('启动失败：' + errText(e));
    return;
  }
  var b = S.boot || {};
  var app = b.app || {};
  var legal = [app.company, app.icp_no].filter(function (x) { return x != null && String(x) !== ''; }).join(' · ');
  if (legal) $('#p0Legal').textContent = legal;
  if (b.demo === true) $('#devBadge').hidden = false;
  refreshRecordBadge().catch(function () {});
  if (b.core_ok === false) toast('找不到 salvor，请检查 config.json 里的 core_exe');
  await listen('scan-progress', function (ev) { onProgress(ev && ev.payload); });
  await listen('scan-live', function (ev) { onScanLive(ev && ev.payload); });
  await listen('scan-done', function (ev) { onScanDone(ev && ev.payload); });
  await listen('export-progress', function (ev) { onExportProgress(ev && ev.payload); });
  checkNewVersion();
  if (b.agreement_accepted === true) reportLaunch();
  if (b.agreement_accepted === true && b.elevated === true) {
    await goP1();
  } else {
    showScreen('p0', 0);
    if (b.agreement_accepted !== true) showOverlay('firstrun');
  }
}

/* ---------- screens, step bar, overlays ---------- */

var FOCUS_BACK = null;

function stepModel(current) {
  var busy = S.exportBusy, scanning = S.scanning;
  var hasSession = !!S.session;
  var hasFiles = !!(S.preview && S.preview.files && S.preview.files.length > 0 && cleanedTotal() > 0);
  var canPreview = hasSession && !scanning && !busy;
  var canRecover = canPreview && hasFiles;
  var steps = [
    { idx: 1, go: (!scanning && !busy) ? goP1 : null, done: false,
      why: scanning ? '正在扫描，停下来才能换卡' : '正在恢复文件，等它完成' },
    { idx: 2, go: scanning ? function () { showScreen('p2live', 2); } : (hasSession ? reviewScan : null),
      done: !scanning && hasSession, why: '先选一张卡开始扫描' },
    { idx: 3, go: canPreview ? goPreview : null, done: canPreview && hasFiles,
      why: scanning ? '扫描还在进行，先停下才能看结果' : (busy ? '正在恢复文件，等它完成' : '还没有扫描结果') },
    { idx: 4, go: canRecover ? goExport : null, done: false,
      why: busy ? '正在恢复文件，等它完成' : (canPreview ? '这次没有找到可以恢复的文件' : '先把预览看完') }
  ];
  return steps.map(function (s) {
    var state;
    if (!s.go) state = 'blocked';
    else if (s.idx === current) state = 'current';
    else if (s.done || s.idx < current) state = 'done';
    else state = 'todo';
    return { idx: s.idx, label: STEPS[s.idx - 1], state: state, go: s.go, why: state === 'blocked' ? s.why : '' };
  });
}

function renderSteps(current) {
  var html = stepModel(current).map(function (s) {
    var cls = s.state === 'current' ? 'on' : s.state;
    var dis = !s.go || s.state === 'current';
    var title = s.state === 'blocked' ? s.why : '回到「' + s.label + '」';
    var dot = s.state === 'done' ? iconSvg('check', 10) : String(s.idx);
    return '<button type="button" class="step step-nav ' + cls + '" data-step="' + s.idx + '"' +
      (dis ? ' disabled' : '') + ' title="' + esc(title) + '"><span class="step-dot">' + dot +
      '</span><span class="step-label">' + esc(s.label) + '</span></button>';
  }).join('');
  var bar = $('#steps');
  bar.innerHTML = html;
  hydrateIcons(bar);
}

function refreshSteps() { if (S.stepIdx) renderSteps(S.stepIdx); }

function showScreen(name, step) {
  $$('.screen').forEach(function (el) { el.classList.toggle('active', el.dataset.screen === name); });
  S.screenName = name;
  S.stepIdx = step || 0;
  var header = $('#header');
  if (!S.stepIdx) {
    header.classList.add('hidden');
  } else {
    header.classList.remove('hidden');
    renderSteps(S.stepIdx);
  }
  paintNewVer(name);
  hydrateIcons(document);
}

async function navigateTo(i) {
  if (S.navBusy) return;
  var step = stepModel(S.stepIdx)[i - 1];
  if (!step || !step.go || step.state === 'current') return;
  S.navBusy = true;
  try {
    hideOverlays();
    await step.go();
  } catch (e) {
    toast('跳转没成功：' + errText(e));
  } finally {
    S.navBusy = false;
  }
}

function activeOverlay() { return $('.overlay.active'); }

function paintNewVer(name) {
  var el = $('#newVer');
  el.hidden = !(el.dataset.hasNew === '1' && !activeOverlay() && (name === 'p0' || name === 'about'));
}

function showOverlay(name) {
  var target = null;
  $$('.overlay').forEach(function (el) { if (el.dataset.overlay === name) target = el; });
  if (!activeOverlay()) FOCUS_BACK = document.activeElement;
  $$('.overlay').forEach(function (el) { el.classList.toggle('active', el === target); });
  paintNewVer(S.screenName);
  hydrateIcons(document);
  if (target) {
    var f = focusables(target)[0];
    if (f) { try { f.focus(); } catch (e) { /* focus is a courtesy */ } }
  }
}

function hideOverlays() {
  $$('.overlay').forEach(function (el) { el.classList.remove('active'); });
  paintNewVer(S.screenName);
  var back = FOCUS_BACK;
  FOCUS_BACK = null;
  if (back && document.contains(back)) { try { back.focus(); } catch (e) { /* focus is a courtesy */ } }
}

function focusables(root) {
  var sel = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), ' +
    'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
  return $$(sel, root).filter(function (el) {
    return el.offsetWidth > 0 || el.offsetHeight > 0 || el === document.activeElement;
  });
}

document.addEventListener('keydown', function (ev) {
  var ov = activeOverlay();
  if (!ov) return;
  var name = ov.dataset.overlay;
  if (ev.key === 'Escape') {
    if (name === 'firstrun' || name === 'uac') return;
    if (name === 'legal') { $('#legalClose').click(); return; }
    hideOverlays();
    return;
  }
  if (ev.key === 'Tab') {
    var list = focusables(ov);
    if (!list.length) return;
    var first = list[0], last = list[list.length - 1];
    if (ev.shiftKey && document.activeElement === first) { ev.preventDefault(); last.focus(); }
    else if (!ev.shiftKey && document.activeElement === last) { ev.preventDefault(); first.focus(); }
  }
});

$('#steps').addEventListener('click', function (ev) {
  var btn = ev.target.closest('button.step');
  if (!btn || btn.disabled) return;
  navigateTo(Number(btn.dataset.step));
});

/* ---------- problem dialog ---------- */

var PB_MAIN = null, PB_SECOND = null;

function showProblem(opt) {
  opt = opt || {};
  $('#pbTitle').textContent = opt.title ? String(opt.title) : '操作未完成';
  $('#pbBody').textContent = opt.body == null ? '' : String(opt.body);
  $('#pbMain').textContent = opt.mainText ? String(opt.mainText) : '关闭';
  PB_MAIN = opt.onMain || null;
  var second = $('#pbSecond');
  if (opt.secondText) {
    second.textContent = String(opt.secondText);
    second.hidden = false;
    PB_SECOND = opt.onSecond || null;
  } else {
    second.hidden = true;
    PB_SECOND = null;
  }
  showOverlay('problem');
}

function pressProblem(which) {
  hideOverlays();
  var action = which === 'main' ? PB_MAIN : PB_SECOND;
  PB_MAIN = null;
  PB_SECOND = null;
  if (action) action();
}
$('#pbMain').addEventListener('click', function () { pressProblem('main'); });
$('#pbSecond').addEventListener('click', function () { pressProblem('second'); });

/* ---------- clipboard ---------- */

function copyText(t) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      navigator.clipboard.writeText(t).catch(function () {});
    }
  } catch (e) { /* the copy command below decides */ }
  var ta = document.createElement('textarea');
  ta.readOnly = true;
  ta.style.position = 'fixed';
  ta.style.left = '-9999px';
  ta.style.userSelect = 'text';
  ta.value = t;
  document.body.appendChild(ta);
  var ok = false;
  try {
    ta.select();
    ok = document.execCommand('copy');
  } catch (e) {
    ok = false;
  }
  ta.remove();
  return ok;
}

/* ---------- brand page, consent, elevation ---------- */

function startOrElevate() {
  if (S.boot && S.boot.elevated === true) goP1();
  else showOverlay('uac');
}
$('#p0Start').addEventListener('click', startOrElevate);
$('#p0Retry').addEventListener('click', startOrElevate);
$('#p0About').addEventListener('click', function () { openAbout(); });
$('#p0Records').addEventListener('click', function () { openRecords(); });

$('#frAgree').addEventListener('change', function () { $('#frGo').disabled = !$('#frAgree').checked; });
$('#frTerms').addEventListener('click', function (ev) {
  ev.preventDefault(); ev.stopPropagation(); openLegal('terms', 'firstrun');
});
$('#frPrivacy').addEventListener('click', function (ev) {
  ev.preventDefault(); ev.stopPropagation(); openLegal('privacy', 'firstrun');
});
$('#frGo').addEventListener('click', async function () {
  try {
    await invoke('accept_agreement');
  } catch (e) {
    toast('没能保存同意状态：' + errText(e));
    return;
  }
  if (S.boot) S.boot.agreement_accepted = true;
  hideOverlays();
  reportLaunch();
});
$('#frQuit').addEventListener('click', function () {
  try { Promise.resolve(invoke('quit')).catch(function () {}); } catch (e) { /* the shell ends anyway */ }
});

$('#uacGo').addEventListener('click', async function () {
  var btn = $('#uacGo');
  if (btn.disabled) return;
  btn.disabled = true;
  hideOverlays();
  try {
    await invoke('relaunch');
  } catch (e) {
    showScreen('p0denied', 0);
    toast(errText(e));
    btn.disabled = false;
    return;
  }
  toast('正在请求管理员权限…');
});
$('#uacCancel').addEventListener('click', function () {
  hideOverlays();
  if (!(S.boot && S.boot.elevated === true)) showScreen('p0denied', 0);
});

/* ---------- about page and legal texts ---------- */

var ABOUT = { from: 'p0', step: 0 };
var LEGAL_BACK = null;

function orDash(v) {
  var t = v == null ? '' : String(v);
  return t === '' ? '—' : t;
}

function fillAbout() {
  var b = S.boot || {};
  var app = b.app || {};
  $('#aboutVer').textContent = 'v' + orDash(b.version);
  $('#aboutCompany').textContent = orDash(app.company);
  $('#aboutSite').textContent = orDash(app.site);
  var phone = orDash(app.support_phone);
  $('#aboutPhone').textContent = phone;
  $('#aboutPhone').dataset.copy = phone === '—' ? '' : phone;
  var no = app.copyright_no == null ? '' : String(app.copyright_no).trim();
  $('#aboutCopy').textContent = no;
  $('#aboutCopyRow').hidden = no === '';
  $('#aboutCopyright').textContent = app.copyright == null ? '' : String(app.copyright);
}

function openAbout() {
  ABOUT.from = S.screenName || 'p0';
  ABOUT.step = S.stepIdx || 0;
  fillAbout();
  showScreen('about', 0);
}

$('#aboutBtn').addEventListener('click', function () { openAbout(); });
$('#aboutBack').addEventListener('click', function () { showScreen(ABOUT.from || 'p0', ABOUT.step || 0); });
$('#aboutPhone').addEventListener('click', function () {
  var v = $('#aboutPhone').dataset.copy || '';
  if (!v) return;
  copyText(v);
  toast('已复制客服联系方式');
});
$('#aboutTerms').addEventListener('click', function () { openLegal('terms'); });
$('#aboutPrivacy').addEventListener('click', function () { openLegal('privacy'); });
$('#aboutLog').addEventListener('click', async function () {
  var link = $('#aboutLog');
  if (link.disabled) return;
  link.disabled = true;
  link.textContent = '正在导出问题日志';
  try {
    await invoke('export_problem_log');
    toast('问题日志已保存到桌面');
  } catch (e) {
    toast('问题日志导出失败，请重试。');
  }
  link.disabled = false;
  link.textContent = '导出问题日志';
});

function openLegal(kind, backTo) {
  var privacy = kind === 'privacy';
  var tpl = $(privacy ? '#tplPrivacy' : '#tplTerms');
  var box = $('#legalScroll');
  box.textContent = '';
  box.scrollTop = 0;
  box.appendChild(tpl.content.cloneNode(true));
  $('#legalTitle').textContent = privacy ? '隐私政策' : '用户协议';
  LEGAL_BACK = backTo || null;
  showOverlay('legal');
}

$('#legalClose').addEventListener('click', function () {
  if (LEGAL_BACK) {
    var back = LEGAL_BACK;
    LEGAL_BACK = null;
    showOverlay(back);
  } else {
    hideOverlays();
  }
});

/* ---------- the four steps (filled in by the screens' code below) ---------- */

function cleanedTotal() {
  if (!S.preview || !S.preview.files) return 0;
  return S.preview.files.filter(function (f) { return !isCleaned(f); }).length;
}

async function goP1() { showScreen('p1', 1); }
async function reviewScan() { showScreen('p2live', 2); }
async function goPreview() { showScreen('p3', 3); }
async function goExport() { showScreen('p5run', 4); }
function openRecords() { showScreen('records', 0); }
async function refreshRecordBadge() {}
function onProgress() {}
function onScanLive() {}
function onScanDone() {}
function onExportProgress() {}

/* ---------- go ---------- */

document.addEventListener('DOMContentLoaded', function () {
  hydrateIcons(document);
  boot();
});
