// The page's logic: host bridge, shared state, screens and overlays, the four steps.
// A classic script on purpose: `S` and the helpers are global names.
'use strict';

/* ---------- host bridge ---------- */

var HOST = window.__LUMIVOR__ || null;
var NOT_IN_HOST = '页面没有在 Lumivor·恢复 程序里打开，无法调用本机功能';

var invoke = (HOST && HOST.core && typeof HOST.core.invoke === 'function')
  ? function (name, args, each) { return HOST.core.invoke(name, args, each); }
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

// The exit codes of the engine that the shell passes on ("exit_code" of "scan-done", "code" of
// export_files) and that the page acts on. Code 3 covers both a refused place and another card, and code 1
// both failed files and an export that ended before its first file: the engine's words tell those apart.
var EXIT = {
  ok: 0,
  failed: 1,         // files failed, or the export ended before copying
  refused: 3,        // the place is refused, or the card inserted is not the scanned one
  noSpace: 4,        // the place cannot hold the files
  otherCard: 6,      // a resume on a card that is not the session's
  noResumePoint: 7   // a resume whose stop point is gone
};
// The engine's words that tell apart what one export code covers; the engine's texts are bound by them.
var EXPORT_SAYS = {
  cardUnreadable: '读不到源设备',
  otherCard: '现在插着的不是原来那张卡',  // whole: a refused place also says it is "不是原来那张卡"
  linkInPlace: '保存位置的路径里有链接',
  contentChanged: ['这次读到的和扫描时不一样', '导出内容与扫描时记录的校验值不一致']
};
// pkexec's exit code when the user dismissed its question, as the relaunch's first line ends in it.
var PKEXEC_DISMISSED = '126';

function isCleaned(f) { return !!(f.junk || f.duplicate_of || f.status === 'fragment'); }
function cleanReason(f) { return f.junk ? 'junk' : (f.duplicate_of ? 'dup' : 'frag'); }

/* ---------- shared state ---------- */

function zeroCounts() { return { image: 0, video: 0, doc: 0, other: 0 }; }

var S = {
  boot: null, devices: null, selected: null, pickedByUser: false, missingCard: null, destParent: null, session: null, plan: null,
  spaceAck: false, lowSpaceStop: false, pickFor: null, preview: null, tab: 'image', shown: 60,
  dest: null, actualDest: null, exportBusy: false, scanning: false, startedAt: 0, clockHeld: null, lastFiles: 0,
  watchdog: null, ticker: null, tipTimer: null, tipIdx: 0, cleanOpen: false, unpicked: new Set(),
  etaText: '', canResume: null, live: [], liveRendered: 0, liveFollow: true, liveTotal: 0,
  liveNewestAt: 0, pct: null, scanAction: 'stop', stepIdx: 0, screenName: '', navBusy: false,
  beforeRecords: null, resume: null, resumeFloor: null, typeCounts: zeroCounts(), untyped: 0, techSample: null, techSpeed: 0,
  lastFailRels: [], relaunching: false, progressPct: null, heldProgress: null, furthestPct: 0, runFrom: { at: 0, pct: 0 },
  scanState: 'running', scanSeen: null, resumeAt: null,
  toastTimer: null, launchReported: false
};

/* ---------- helpers ---------- */

// One formatter for every count: toLocaleString with options sets up a new one at each call, some
// milliseconds each, and a drawing of the preview or of the scan screen formats a dozen counts.
var COUNT_FORMAT = new Intl.NumberFormat('en-US', { maximumFractionDigits: 3 });
function fmt(n) {
  var v = Number(n);
  if (n == null || isNaN(v)) v = 0;
  return COUNT_FORMAT.format(v);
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
function rawErrText(e) {
  if (e == null) return '';
  if (typeof e === 'string') return e;
  if (e.message != null) return String(e.message);
  return String(e);
}

// The system's error numbers close many of the engine's and the shell's texts, for the application
// log; on the page they only stand in the way of the words around them.
var ERROR_NUMBER = /[ \t]*[(（][ \t]*(?:os error|GetLastError|errno|错误码?)[ \t]*[=:：]?[ \t]*-?\d+[ \t]*[)）]/gi;
function plainWords(t) { return t == null ? '' : String(t).replace(ERROR_NUMBER, ''); }

function errText(e) { return plainWords(rawErrText(e)); }

// Progress comes several times a second and mostly repeats what a line already says: writing the same
// text again would still have the web view lay out and draw that part anew.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// The web view draws a whole frame for any change on screen, and where the window has no graphics
// acceleration each frame costs some 20 ms of CPU in the web process and as much in the X server: a screen
// fed by progress events draws at most once per interval. A change after a quiet interval draws at once;
// changes within the interval are drawn together at its end, so the newest state always shows.
function throttledPaint(ms, paint) {
  var at = -Infinity, timer = null;
  function run() { timer = null; at = Date.now(); paint(); }
  return {
    request: function () {
      if (timer) return;
      var wait = at + ms - Date.now();
      if (wait <= 0) run(); else timer = setTimeout(run, wait);
    },
    // Draws a pending change now (the screen is about to be left or to stop changing).
    flush: function () { if (timer) { clearTimeout(timer); run(); } },
    cancel: function () { if (timer) clearTimeout(timer); timer = null; at = -Infinity; }
  };
}

// Long work on the page's thread goes in slices of this many milliseconds, each its own task: between two
// tasks the web view draws a frame that is due and handles input. A message to the page itself is such a
// task at once, where a timer of 0 ms may wait for its clock.
var SLICE_MS = 8;
var taskChannel = new MessageChannel(), tasksWaiting = [];
taskChannel.port1.onmessage = function () { tasksWaiting.shift()(); };
function nextTask() {
  return new Promise(function (resolve) { tasksWaiting.push(resolve); taskChannel.port2.postMessage(null); });
}

function toast(msg) {
  var el = $('#toast');
  setWords(el, msg);
  el.classList.add('show');
  clearTimeout(S.toastTimer);
  S.toastTimer = setTimeout(function () { el.classList.remove('show'); }, 4200);
}

// A hint that told her what to press is done with once she pressed it: left up, it would stand beside
// whatever the press brings, saying the opposite.
function dropToast() {
  clearTimeout(S.toastTimer);
  $('#toast').classList.remove('show');
}

/* ---------- start-up ---------- */

// The usage report says "someone uses this", which the user agrees to in the consent overlay; it goes
// out only once that consent is stored.
function reportLaunch() {
  if (S.launchReported) return;
  S.launchReported = true;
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

// The element that had the focus when the first overlay of a series opened, given it back at the close.
var overlays = { focusBack: null };

// Why step 4 is closed once results could be shown: files found but not yet shown, all of them set
// aside as duplicates or broken, or none found at all.
function nothingToRecoverWhy() {
  var files = S.preview && S.preview.files ? S.preview.files.length : 0;
  if (!S.preview) return (S.lastFiles || 0) > 0 ? '先到「预览」看一下找到的文件，再选要恢复的' : '先到「预览」看看扫描结果';
  if (files > 0) return '找到的文件都是重复或损坏的，没有需要恢复的';
  return '这次没有找到可以恢复的文件';
}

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
      why: busy ? '正在恢复文件，等它完成' : (canPreview ? nothingToRecoverWhy() : '先把预览看完'),
      // While a result stands, step 4 shows it again (goExport): the tip says which.
      tip: S.actualDest ? '查看恢复结果：' + $('#p5dTitle').textContent : '' }
  ];
  return steps.map(function (s) {
    var state;
    if (!s.go) state = 'blocked';
    else if (s.idx === current) state = 'current';
    else if (s.done || s.idx < current) state = 'done';
    else state = 'todo';
    return { idx: s.idx, label: STEPS[s.idx - 1], state: state, go: s.go, why: state === 'blocked' ? s.why : '', tip: s.tip || '' };
  });
}

function renderSteps(current) {
  var html = stepModel(current).map(function (s) {
    var cls = s.state === 'current' ? 'on' : s.state;
    var dis = !s.go || s.state === 'current';
    var title = s.state === 'blocked' ? s.why : (s.tip || '回到「' + s.label + '」');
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
  if (name === 'p2live') paintWall();
  else releaseWall();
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
  if (!activeOverlay()) overlays.focusBack = document.activeElement;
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
  var back = overlays.focusBack;
  overlays.focusBack = null;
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

// The actions of the problem dialog's two buttons while it is open.
var problemDialog = { onMain: null, onSecond: null };

// The engine's messages mark a few words **so**: they are shown as emphasis, every other character as
// the text it is (the messages hold paths and names the page never reads as markup).
function setEmphasized(el, text) {
  el.textContent = '';
  String(text).split(/\*\*([^*\n]+)\*\*/).forEach(function (part, i) {
    if (!part) return;
    if (i % 2 === 0) { appendWords(el, part); return; }
    var strong = document.createElement('strong');
    appendWords(strong, part);
    el.appendChild(strong);
  });
}

// A device name (/dev/sdb) is a name she looks for in her system's own tools: it stays on one line
// wherever a sentence wraps (the window's engine breaks after a "/").
var DEVICE_NAME = /\/dev\/[^\s，。、；：！？（）「」()\[\],;:.!?]+/g;
function appendWords(el, text) {
  var t = String(text), from = 0, m;
  DEVICE_NAME.lastIndex = 0;
  while ((m = DEVICE_NAME.exec(t))) {
    if (m.index > from) el.appendChild(document.createTextNode(t.slice(from, m.index)));
    var name = document.createElement('span');
    name.className = 'dev-name';
    name.textContent = m[0];
    el.appendChild(name);
    from = m.index + m[0].length;
  }
  if (from < t.length) el.appendChild(document.createTextNode(t.slice(from)));
}
function setWords(el, text) {
  el.textContent = '';
  appendWords(el, text == null ? '' : text);
}

function showProblem(opt) {
  opt = opt || {};
  $('#pbTitle').textContent = opt.title ? String(opt.title) : '操作未完成';
  setEmphasized($('#pbBody'), opt.body == null ? '' : opt.body);
  $('#pbMain').textContent = opt.mainText ? String(opt.mainText) : '关闭';
  problemDialog.onMain = opt.onMain || null;
  var second = $('#pbSecond');
  if (opt.secondText) {
    second.textContent = String(opt.secondText);
    second.hidden = false;
    problemDialog.onSecond = opt.onSecond || null;
  } else {
    second.hidden = true;
    problemDialog.onSecond = null;
  }
  showOverlay('problem');
}

function pressProblem(which) {
  hideOverlays();
  var action = which === 'main' ? problemDialog.onMain : problemDialog.onSecond;
  problemDialog.onMain = null;
  problemDialog.onSecond = null;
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

// While pkexec's password question is up the page waits on its own screen: asking again then would
// only show a dialog whose button cannot be pressed.
function startOrElevate() {
  if (S.boot && S.boot.elevated === true) goP1();
  else if (S.relaunching) showScreen('p0wait', 0);
  else showOverlay('uac');
}
$('#p0Start').addEventListener('click', startOrElevate);
$('#p0Retry').addEventListener('click', startOrElevate);
$('#p0Home').addEventListener('click', function () { showScreen('p0', 0); });
$('#p0Quit').addEventListener('click', function () {
  try { Promise.resolve(invoke('quit')).catch(function () {}); } catch (e) { /* the shell ends anyway */ }
});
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

var DENIED_TEXT = $('#p0DeniedText').textContent;

// The shell's text for a failed relaunch: a first line that ends in the system's code, then what
// happened and what the user can do. Asking again helps only after a dismissed question (126); every
// other ending would come back the same at once. Without a reason (the user pressed "取消") the screen
// keeps its plain words and its retry.
function showDenied(reason) {
  var lines = reason ? String(reason).split('\n') : [];
  var code = lines.length ? /（code=(-?\d+)）$/.exec(lines[0]) : null;
  var detail = code ? lines.slice(1) : lines;
  $('#p0DeniedWhy').textContent = detail.length ? detail[0] : '';
  $('#p0DeniedWhy').hidden = !detail.length;
  $('#p0DeniedText').textContent = detail.length > 1 ? detail.slice(1).join('\n') : (detail.length ? '' : DENIED_TEXT);
  $('#p0DeniedText').hidden = $('#p0DeniedText').textContent === '';
  $('#p0DeniedCode').textContent = code ? lines[0] : '';
  $('#p0DeniedCode').hidden = !code;
  $('#p0Retry').hidden = !!reason && !(code && code[1] === PKEXEC_DISMISSED);
  hideOverlays();
  showScreen('p0denied', 0);
  var first = focusables($('[data-screen="p0denied"]'))[0];
  if (first) { try { first.focus(); } catch (e) { /* focus is a courtesy */ } }
}

$('#uacGo').addEventListener('click', async function () {
  var btn = $('#uacGo');
  if (btn.disabled) return;
  btn.disabled = true;
  hideOverlays();
  S.relaunching = true;
  showScreen('p0wait', 0);
  try {
    await invoke('relaunch');
  } catch (e) {
    S.relaunching = false;
    btn.disabled = false;
    showDenied(errText(e) || '没有拿到管理员权限');
    return;
  }
  // The same window goes on: from now on the shell's engines read cards with the rights just given.
  S.relaunching = false;
  btn.disabled = false;
  if (S.boot) S.boot.elevated = true;
  goP1();
});
$('#uacCancel').addEventListener('click', function () {
  hideOverlays();
  if (!(S.boot && S.boot.elevated === true)) showDenied('');
});

/* ---------- about page and legal texts ---------- */

// The screen and step the about page was opened from, and the overlay a legal text returns to.
var aboutScreen = { from: 'p0', step: 0 };
var legalText = { backTo: null };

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
  aboutScreen.from = S.screenName || 'p0';
  aboutScreen.step = S.stepIdx || 0;
  fillAbout();
  showScreen('about', 0);
}

$('#aboutBtn').addEventListener('click', function () { openAbout(); });
$('#aboutBack').addEventListener('click', function () { showScreen(aboutScreen.from || 'p0', aboutScreen.step || 0); });
$('#aboutPhone').addEventListener('click', function () {
  var v = $('#aboutPhone').dataset.copy || '';
  if (!v) return;
  toast(copyText(v) ? '已复制客服联系方式' : '未能复制，请重试。');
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
  legalText.backTo = backTo || null;
  showOverlay('legal');
}

$('#legalClose').addEventListener('click', function () {
  if (legalText.backTo) {
    var back = legalText.backTo;
    legalText.backTo = null;
    showOverlay(back);
  } else {
    hideOverlays();
  }
});

/* ---------- step 1: card and save location ---------- */

var CARD_READER = /SD|MMC|CARD|READER/i;
var GENERIC_VENDOR = /^(msft|generic|standard|oem|unknown|usb)/i;

function devicePath(d) { return '\\\\.\\PhysicalDrive' + d.number; }

// What the commands that act on the chosen card check it by: the disk under its number must still be
// this card, whatever came and went meanwhile.
function cardOf(d) {
  return d && typeof d.fingerprint === 'string' ? { fingerprint: d.fingerprint, size: Number(d.size) } : null;
}

// The same card, under whatever number it has now: the fingerprint and size the list gives for it (a
// list without fingerprints: the number and size).
function sameCard(a, b) {
  if (!a || !b || String(a.size) !== String(b.size)) return false;
  if (typeof a.fingerprint === 'string' && typeof b.fingerprint === 'string') return a.fingerprint === b.fingerprint;
  return a.number === b.number;
}

// Why the device list does not offer a disk: it holds the system, or (with administrator rights) the
// engine will not read it for the user. Empty for a disk that is offered.
var IN_USE_TEXT = {
  mounted: '盘上的文件系统正在使用中，不能扫描',
  swap: '系统正把它当作交换空间，不能扫描',
  raid: '它是磁盘阵列（RAID）的一部分，不能扫描',
  lvm: '它属于逻辑卷或加密卷，不能扫描',
  held: '系统正占用着它（在别处挂载或被其他程序独占），不能扫描',
  image: '它背后是一个你打不开的镜像文件，不能扫描'
};
function notOffered(d) {
  if (d.is_system === true || d.in_use === 'system') return 'system';
  return typeof d.in_use === 'string' && d.in_use !== '' ? (IN_USE_TEXT[d.in_use] || '正在被系统使用，不能扫描') : '';
}
function trimText(v) { return v == null ? '' : String(v).trim(); }

// A card's own names (label, vendor, model) are shown as written, but none of their characters may act
// on the page's text around them: a direction override would turn the rest of the line around, a line
// feed would break it. Controls, the direction marks, embeddings, overrides and isolates and the line
// separators show as their code, [U+202E], which every font can draw.
function shownText(v) {
  return String(v).replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/g, function (c) {
    return '[U+' + ('000' + c.charCodeAt(0).toString(16).toUpperCase()).slice(-4) + ']';
  });
}

function diskKind(d) {
  if (!d.is_removable) return d.bus_type === 'USB' ? '移动硬盘' : '硬盘';
  return CARD_READER.test((d.model || '') + ' ' + (d.vendor || '')) ? 'SD 卡' : 'U 盘';
}

function diskIsDamaged(d) {
  var parts = d.partitions || [];
  return !parts.some(function (p) { return p && p.fs != null && String(p.fs) !== ''; });
}

function diskTitle(d) {
  var kind = diskKind(d);
  var vendor = shownText(trimText(d.vendor)), model = shownText(trimText(d.model));
  var generic = vendor === '' || GENERIC_VENDOR.test(vendor);
  var brand = generic ? model : vendor;
  return brand ? brand + ' ' + kind : kind;
}

// A disk on screen is its label, size and block device (/dev/sdb): the names the user can find again in
// the system's own tools. The drive letters and the \\.\PhysicalDriveN form are the programs' own.
function devName(d) { return shownText(trimText(d.dev)); }

function isMounted(d) {
  return (d.partitions || []).some(function (p) { return p && trimText(p.mount_point) !== ''; });
}

// As markup for the card list (asMarkup true) each label is also isolated, so that labels in a
// right-to-left script keep their own order and place among the others.
function diskMeta(d, asMarkup) {
  var own = function (t) { return asMarkup ? '<bdi>' + esc(t) + '</bdi>' : t; };
  var parts = d.partitions || [];
  var out = [humanSize(d.size)];
  var labels = parts.map(function (p) { return p && p.label != null ? shownText(p.label) : ''; })
    .filter(function (l) { return l.trim() !== ''; });
  if (labels.length) out.push('卷标 ' + labels.map(own).join(' '));
  var damaged = diskIsDamaged(d);
  if (damaged) {
    out.push('电脑读不出这张卡，可以尝试恢复');
  } else {
    var fss = parts.map(function (p) { return p && p.fs != null ? shownText(p.fs) : ''; })
      .filter(function (f) { return f.trim() !== ''; });
    if (fss.length) out.push(asMarkup ? esc(fss.join('/')) : fss.join('/'));
  }
  if (!damaged && !isMounted(d)) out.push('未挂载');
  if (!damaged && d.smart === 'ok') out.push('状态良好');
  return out.join('，');
}

// A disk in use is listed unread: no partitions, yet nothing is wrong with it.
function diskIcon(d) {
  if (diskIsDamaged(d) && notOffered(d) === '') return 'sd';
  if (!d.is_removable) return 'hdd';
  return CARD_READER.test((d.model || '') + (d.vendor || '')) ? 'sd' : 'usb';
}

// The attached disk that could be the card `want`: the one under the same number with the same
// fingerprint and size, else the one disk alike, { disk }; { several } (the disks alike) when more are,
// {} when none is. Cards one camera formatted all look alike here: whether a disk is the card, only the
// engine can say, by what it holds; the page offers it to the engine and never calls it found.
function findCard(want, visible) {
  var same = visible.find(function (d) { return d.number === want.number && sameCard(d, want); });
  if (same) return { disk: same };
  var alike = visible.filter(function (d) { return sameCard(d, want); });
  if (alike.length === 1) return { disk: alike[0] };
  return alike.length ? { several: alike } : {};
}

// Until the user clicks a card the first card is chosen. The card she chose stays chosen (findCard);
// when it is gone, or two alike could be it, the answer says so: a card the user picked is never
// silently swapped for another.
function pickDisk(previous, visible, byUser) {
  var first = visible.find(function (d) { return d.is_removable && !d.is_system; }) || visible[0] || null;
  if (!previous || !byUser) return { disk: first, byUser: false };
  var found = findCard(previous, visible);
  if (found.disk) return { disk: found.disk, byUser: true };
  return { disk: null, byUser: false, gone: previous, several: found.several || null };
}

// A card chosen on any screen (clicked in a list, taken for a scan or offered to a resume) is her choice
// from then on: a later look at the list keeps it, or says it is gone, and never puts the first card in
// its place.
function chooseCard(d) {
  S.selected = d;
  S.pickedByUser = true;
}

function cardNamed(d) {
  var dev = devName(d);
  return diskTitle(d) + '（' + (dev ? dev + '，' : '') + humanSize(d.size) + '）';
}

function goneSentence(d) {
  return '你选的' + cardNamed(d) + '已经不在了，请插回后再点「重新检测」。';
}

// The chosen card is still attached but the system uses it now: mounted, most often because she opened
// it or picked a folder on it to save in. Plugging it back in would not help; ejecting it does.
function busySentence(d) {
  if (d.in_use === 'mounted')
    return '你选的' + cardNamed(d) + '还插着，但现在被系统挂载着在用（比如在文件管理器里打开了它，或选了它上面的文件夹来保存），' +
      '这时不能扫描它。请在文件管理器里弹出（卸载）它，再点「重新检测」；找回的文件请保存到别的盘上。';
  return '你选的' + cardNamed(d) + '还插着，但' + notOffered(d).replace(/，不能扫描$/, '') + '，这时不能扫描它。';
}

// Whose card it is: the one she chose on the card screen, or the one the scan read.
function severalSentence(d, several, scanned) {
  var whose = scanned ? '本次扫描的' : '你选的';
  return '插着 ' + several.length + ' 张和' + whose + diskTitle(d) + '（' + humanSize(d.size) + '）一模一样的卡，' +
    '分不出哪张是' + whose + '。请点一下' + (scanned ? '本次扫描的' : '要扫描的') + '那张。';
}

// Answers the visible disks, or null when the list could not be read: then the page goes on as with an
// empty list, but says why instead of "no card".
async function loadDevices() {
  var list, failure = null;
  try {
    list = await invoke('list_devices');
  } catch (e) {
    failure = '读不到设备列表：' + errText(e);
    toast(failure);
    list = null;
  }
  S.devices = list || { disks: [], volumes: [] };
  var listed = (S.devices.disks || []).filter(function (d) { return d && notOffered(d) !== 'system'; });
  listed.sort(function (a, b) {
    if (!!a.is_removable !== !!b.is_removable) return a.is_removable ? -1 : 1;
    return a.number - b.number;
  });
  var visible = listed.filter(function (d) { return notOffered(d) === ''; });
  var blocked = listed.filter(function (d) { return notOffered(d) !== ''; });
  // A card the user chose and that went missing is still the one looked for, until she picks another.
  var before = S.selected || S.missingCard;
  var choice = pickDisk(before, visible, S.selected ? S.pickedByUser : !!S.missingCard);
  S.selected = choice.disk;
  S.pickedByUser = choice.byUser;
  S.missingCard = choice.gone && !choice.disk ? choice.gone : null;
  var busy = S.missingCard ? blocked.find(function (d) { return d.number === S.missingCard.number && sameCard(d, S.missingCard); }) : null;
  S.cardGone = S.missingCard && !failure ?
    (busy ? busySentence(busy) : choice.several ? severalSentence(S.missingCard, choice.several) : goneSentence(S.missingCard)) : null;
  // The save folder is planned for the card: planned again when the chosen card is another, or the same
  // under a new number.
  S.cardMoved = !!(before && S.selected && (!sameCard(before, S.selected) || before.number !== S.selected.number || !S.plan));
  renderCards($('#p1Cards'), visible, blocked);
  setWords($('#p1Empty'), failure || S.cardGone || '未检测到存储卡。请插入存储卡后重新检测。');
  $('#p1Empty').hidden = visible.length > 0 && !S.cardGone && !failure;
  $('#p1Scan').disabled = !S.selected;
  return failure ? null : visible;
}

function renderCards(box, disks, blocked) {
  blocked = blocked || [];
  if (!disks.length && !blocked.length) { box.textContent = ''; return; }
  box.innerHTML = disks.map(function (d) {
    var chosen = !!(S.selected && S.selected.number === d.number);
    var damaged = diskIsDamaged(d);
    var dev = devName(d);
    var tag = chosen ? '<span class="drive-tag">' + iconSvg('chosen', 22) + '</span>'
      : (damaged ? '<span class="drive-tag warn">' + iconSvg('warn', 12) + '可尝试恢复</span>' : '');
    return '<button type="button" class="drive-card' + (chosen ? ' selected' : '') + (damaged ? ' damaged' : '') +
      '" aria-pressed="' + (chosen ? 'true' : 'false') + '" data-disk="' + esc(d.number) + '">' +
      '<span class="drive-icon">' + iconSvg(diskIcon(d), 32) + '</span>' +
      (dev ? '<span class="drive-dev">' + esc(dev) + '</span>' : '') +
      '<span class="drive-texts"><span class="drive-title">' + esc(diskTitle(d)) + '</span>' +
      '<span class="drive-meta">' + diskMeta(d, true) + '</span></span>' + tag + '</button>';
  }).join('') + blocked.map(function (d) {
    var dev = devName(d);
    return '<button type="button" class="drive-card blocked" disabled aria-disabled="true" data-blocked="' +
      esc(d.number) + '">' + '<span class="drive-icon">' + iconSvg(diskIcon(d), 32) + '</span>' +
      (dev ? '<span class="drive-dev">' + esc(dev) + '</span>' : '') +
      '<span class="drive-texts"><span class="drive-title">' + esc(diskTitle(d)) + '</span>' +
      '<span class="drive-meta">' + esc(humanSize(d.size) + '，' + notOffered(d)) + '</span></span></button>';
  }).join('');
  showChosenCard(box);
}

// At the smallest window the list shows about two and a half cards: the one that will be scanned must
// not sit half hidden below them. Only the list scrolls; the screen around it stays put.
function showChosenCard(box) {
  var card = $('.drive-card.selected', box);
  if (!card) return;
  var view = box.getBoundingClientRect(), r = card.getBoundingClientRect();
  if (r.top < view.top) box.scrollTop -= view.top - r.top;
  else if (r.bottom > view.bottom) box.scrollTop += Math.min(r.bottom - view.bottom, r.top - view.top);
}
// The list gives room to what comes under it after it was drawn (the save place's hint, a longer free
// line): the chosen card is brought back into view whenever the list's height changes.
var cardListSizes = new ResizeObserver(function (entries) {
  entries.forEach(function (e) { showChosenCard(e.target); });
});
cardListSizes.observe($('#p1Cards'));

$('#p1Cards').addEventListener('click', async function (ev) {
  var card = ev.target.closest('.drive-card');
  if (!card) return;
  if (card.dataset.disk == null) return;
  var n = Number(card.dataset.disk);
  var rec = ((S.devices && S.devices.disks) || []).find(function (d) { return d.number === n && notOffered(d) === ''; });
  if (!rec) return;
  chooseCard(rec);
  await loadDevices();
  if (!S.selected) return;
  await planForCard();
});

async function goP1() {
  showScreen('p1', 1);
  await loadDevices();
  if (S.selected) {
    await planForCard();
  } else {
    paintNoPlan(null);
  }
}

// The folder she chose stays her choice for whichever card she picks, until the task ends. Only when
// the shell refuses it for this card (it lies on the card, say) is the save place planned anew, and she
// is told why.
async function planForCard() {
  var parent = S.destParent;
  if (parent == null) return planTarget(null);
  var asked = planTarget(parent), seq = cardScreen.planSeq;
  var plan = await asked;
  // A plan asked for meanwhile decides instead; an answer that never came is no refusal.
  if (plan || seq !== cardScreen.planSeq || cardScreen.refusal == null) return plan;
  var why = cardScreen.refusal;
  S.destParent = null;
  plan = await planTarget(null);
  if (plan) toast('你选的保存位置这次用不了：' + why + '已改回默认位置。');
  return plan;
}

// No plan stands: the save location says so, with the reason when there is one, and no scan can start.
function paintNoPlan(reason) {
  S.plan = null;
  setDestPath('尚未选择保存位置', '');
  $('#p1DestFree').textContent = '';
  if (reason === null) hideDestHint(); else showDestHint(reason);
  setScanLabel('开始扫描');
  $('#p1Scan').disabled = true;
}

function setDestPath(text, tip) {
  var el = $('#p1DestPath');
  el.textContent = text;
  if (tip !== undefined) el.title = tip;
}

// Only the newest plan counts, and only while its card is still the chosen one: answers can come back
// out of order when the user clicks cards quickly. The plan whose answer is awaited, or null; the
// shell's refusal of the plan that counts, or null.
var cardScreen = { planSeq: 0, planInFlight: null, refusal: null };

function planTarget(parent) {
  if (!S.selected) return Promise.resolve(null);
  var seq = ++cardScreen.planSeq;
  var disk = S.selected.number;
  var run = (async function () {
    setDestPath('正在检查…');
    $('#p1DestFree').textContent = '';
    hideDestHint();
    $('#p1Scan').disabled = true;
    var plan = null, refusal = null;
    try {
      plan = await invoke('plan_target', { device: devicePath(S.selected), parent: parent == null ? null : parent,
        card: cardOf(S.selected) });
    } catch (e) {
      refusal = errText(e);
    }
    if (seq !== cardScreen.planSeq || !S.selected || S.selected.number !== disk) return null;
    S.spaceAck = false;
    cardScreen.refusal = refusal === null && plan ? null : refusal || '';
    if (refusal === null && plan) {
      S.plan = plan;
      S.destParent = parent == null ? null : parent;
      S.dest = plan.target;
      paintTarget();
      return plan;
    }
    S.dest = null;
    // The shell looked at the disks again and found the chosen card in use or gone: the card list is read
    // again too, so that the card's row says what the shell found, and the card area says it once.
    if (refusal && refusal.indexOf(CHOSEN_CARD_REFUSED) === 0) {
      // The card refused is the one she is setting up, clicked or not: what became of it is said, and
      // no other card is chosen in its place.
      S.pickedByUser = true;
      var visible = await loadDevices();
      if (seq !== cardScreen.planSeq) return null;
      if (visible && S.cardGone) { paintNoPlan(null); return null; }
    }
    paintNoPlan(refusal || '');
    return null;
  })();
  cardScreen.planInFlight = run;
  run.then(function () { if (cardScreen.planInFlight === run) cardScreen.planInFlight = null; });
  return run;
}

// A volume on screen is its mount point and label; the drive letter of the plan is the programs' own.
function freeLine(plan) {
  var root = trimText(plan.volume_root);
  var vol = root ? ((S.devices && S.devices.volumes) || []).find(function (v) { return v && v.root === root; }) : null;
  var label = vol ? shownText(trimText(vol.label)) : '';
  var where = root ? root + (label ? '（' + label + '）' : ' ') : '';
  return where + '可用 ' + humanSize(plan.free) + '。';
}

function paintTarget() {
  if (!S.plan) return;
  setDestPath(S.plan.target == null ? '' : String(S.plan.target), S.plan.target == null ? '' : String(S.plan.target));
  $('#p1DestFree').textContent = freeLine(S.plan);
  $('#p1Scan').disabled = false;
  if (S.plan.tight === true && !S.spaceAck) {
    showDestHint('这个位置空间可能不够，扫描可能会提前停止。');
    setScanLabel('仍要继续');
  } else {
    hideDestHint();
    setScanLabel('开始扫描');
  }
}

function setScanLabel(text) {
  var b = $('#p1Scan');
  if (b.textContent !== text) b.textContent = text;
}
function showDestHint(text) { setWords($('#p1DestHintText'), text); $('#p1DestHint').hidden = false; }
function hideDestHint() { $('#p1DestHint').hidden = true; }

$('#p1Scan').addEventListener('click', function () {
  if (S.plan && S.plan.tight === true && !S.spaceAck) S.spaceAck = true;
  startScan();
});

// The chosen card and save folder stay as they are by what the card is: under a new number the folder is
// planned again for it; a card that is gone is said so, and nothing else is chosen in its place.
$('#p1Refresh').addEventListener('click', async function () {
  var visible = await loadDevices();
  if (!visible) return;
  if (S.cardGone) {
    // The card area says what became of the card; a refusal of the save folder from before would say
    // otherwise beside it.
    paintNoPlan(null);
    toast(S.cardGone);
    return;
  }
  if (S.cardMoved) await planTarget(S.destParent);
  toast(visible.length ? '检测到 ' + visible.length + ' 个可扫描设备' : '未检测到存储卡。请插入存储卡后重新检测。');
});

async function askFolder() {
  var path;
  try {
    path = await invoke('pick_folder');
  } catch (e) {
    toast('打不开文件夹选择框：' + errText(e));
    return null;
  }
  return path ? String(path) : null;
}

async function pickDestParent() {
  var path = await askFolder();
  if (!path) return;
  await planTarget(path);
}
$('#p1DestPick').addEventListener('click', function () { pickDestParent(); });

async function changeDestThenContinue() {
  var path = await askFolder();
  if (!path) return;
  var plan = await planTarget(path);
  paintRecoverDest();
  if (plan) toast('保存位置已改为 ' + plan.target);
}

/* ---------- step 2: the scan ---------- */

var SCAN_ACTION = {
  start: { label: '开始扫描', secondary: false, action: function () { return startScan(); } },
  stop: { label: '停止扫描', secondary: true, action: function () { return cancelScan(); } },
  resume: { label: '继续扫描', secondary: false, action: function () { return startResume(); } },
  done: { label: '扫描结束', secondary: false, action: null }
};
var SUB_STOP_TEXT = '找到需要的文件后，可';
var SUB_STOP_LABEL = '停止扫描';
var SUB_DONE = '扫描已完成';
var SUB_STOPPED = '扫描已停止';
// The wall head's mark and note, and the +N cell's second line, while the scan runs and once it is over:
// a scan that has ended says nothing that sounds as if it went on.
var LIVE_MARK = { running: '实时更新中', finished: '扫描已完成', stopped: '扫描已停止', idle: '' };
var WALL_NOTE = { running: '扫描结束后会自动去掉重复和碎片', ended: '预览里会去掉重复和碎片' };
var PLUS_ENDED = '其余的在预览里';
var TIPS = [];
var RING_C = 2 * Math.PI * 21;
var WALL_MAX = 260;

// The scan screen's own state beside the fields of S.
var scanScreen = {
  // A start or resume command that has not answered yet, and a stop the user pressed meanwhile: the shell
  // has no scan job to stop until the start answers, so the stop is sent then.
  // An end event that comes while the start is unanswered is that start's (the shell lets only the newest
  // start's events through): a scan that fails at once can end before its start answers. It is kept until
  // then.
  start: { pending: false, stopWanted: false, userStopped: false, heldEnd: null },
  // Bumped by every start, so late answers of the card watchdog act only on the scan they were asked for.
  gen: 0,
  // The session whose last run ended with a failure and not by a stop of the user or of the low-space
  // watchdog; it speaks for that session only, and only until the session runs again.
  end: { session: null, failed: false },
  // Cells at the top of the wall whose records were dropped; they go at the next paint.
  wallStale: 0,
  // A progress event came since the ring and the figures were last drawn.
  progressDirty: false,
  // A card watchdog's tick still waits for its answer.
  watchdogBusy: false,
  // The disks alike, one of which the user is asked to say is the scanned card.
  cardChoices: [],
  // The cards the engine refused to resume `session` on (showOtherCard), and whether it said the last
  // one was not as the scan found it (NOT_AS_SCANNED) rather than another card; the timer that looks
  // whether they are still in (watchRefused), and whether its look waits for answers.
  refused: { session: null, cards: [], changed: false },
  refusedWatch: null,
  refusedLooking: false,
  // The session the run resumes, or null for a new scan: a resume the engine refuses ends before it
  // names the session, and what ended is still hers to resume.
  resumes: null,
  // The end of the scan a pulled card cut off, and its resolver.
  pulledEnd: Promise.resolve(),
  pulledEnded: function () {}
};

// A run of the scan starts, a new scan's or a resumed one's: a resumed run goes on from the clock, the
// position and the count of the earlier part. floor: { files, again } of a resumed run, where again says
// that it starts over from the card's start and so finds the earlier part's files once more. A resumed
// run's clock stands (held) while the card is only being checked: it goes on with the engine's first
// record, and a resume refused before one never ran.
function runStarts(elapsedMs, percent, floor, held) {
  S.scanning = true;
  S.scanState = 'running';
  S.startedAt = Date.now() - elapsedMs;
  S.clockHeld = held ? elapsedMs : null;
  S.furthestPct = percent;
  S.runFrom = { at: Date.now(), pct: percent };
  S.resumeFloor = floor;
  S.heldProgress = null;
}

// The time the scan has run, as its clock shows it.
function scanClockMs() { return S.clockHeld != null ? S.clockHeld : Date.now() - S.startedAt; }

// The engine's first record of a run: its clock goes on from where it stood.
function runGoesOn() {
  if (S.clockHeld == null) return;
  S.startedAt = Date.now() - S.clockHeld;
  S.clockHeld = null;
}

// A count the engine gives during a resumed run (files found, the total of a live record) includes the
// earlier runs' files: a run that starts over finds those again, and they are counted once.
function runFound(n) {
  var f = S.resumeFloor;
  if (!f) return n;
  return Math.max(f.files, f.again ? n - f.files : n);
}

// A new scan starts: nothing of the last session stays but the card and the destination.
function resetScanState() {
  runStarts(0, 0, null);
  scanScreen.resumes = null;
  S.resume = null;
  S.lowSpaceStop = false;
  S.session = null;
  S.preview = null;
  S.lastFiles = 0;
  S.cleanOpen = false;
  S.shown = 60;
  forgetRecovery();
  S.typeCounts = zeroCounts();
  S.untyped = 0;
}

// A recovery's result speaks for the files of the scan it recovered from: a new scan, or a resume that
// may find more, leaves step 4 to recover what the results will then hold.
function forgetRecovery() {
  S.actualDest = null;
  S.lastFailRels = [];
}

async function startScan() {
  if (!S.selected) { toast('先选一张卡'); return; }
  if (cardScreen.planInFlight) await cardScreen.planInFlight;
  if (!S.plan || !S.dest) {
    var plan = await planTarget(null);
    // The refusal stands on the card screen (the rescan of an empty result starts elsewhere).
    if (!plan) { if (S.selected && S.screenName !== 'p1') showScreen('p1', 1); return; }
  }
  if (scanScreen.start.pending) return;
  resetScanState();
  chooseCard(S.selected);
  var gen = ++scanScreen.gen;
  paintScanTarget();
  resetScanUi();
  showScreen('p2live', 2);
  startTicker();
  startTips();
  var res = await invokeScanStart(gen, 'start_scan', { device: devicePath(S.selected), targetPath: S.dest,
    card: cardOf(S.selected) }, 'start');
  if (res.stale) return;
  if ('error' in res) {
    var text = res.error;
    if (destRefused(text)) {
      S.plan = null;
      await goP1();
      return;
    }
    // The scan screen would still say that the scan runs: the dialog stands over the card screen.
    showScreen('p1', 1);
    showProblem({ title: '扫描未能启动', body: text, mainText: '重试', onMain: startScan, secondText: '关闭' });
    return;
  }
  if (res.value && res.value.target) { S.dest = res.value.target; paintRecoverDest(); }
  reportEvent('scan');
  await followStartedScan(gen, res);
}

// Sends start_scan or resume_scan for scan generation gen; a stop pressed while it is pending goes out as
// soon as it answers. Answers { value, ended } (ended: the end event that came meanwhile, for
// startedScanEnded), { error } once the failed scan's timers are stopped and the screen offers
// failAction again, or { stale } when a newer scan has begun meanwhile.
async function invokeScanStart(gen, name, args, failAction) {
  scanScreen.start.pending = true;
  scanScreen.start.stopWanted = false;
  scanScreen.start.userStopped = false;
  scanScreen.start.heldEnd = null;
  var value;
  try {
    value = await invoke(name, args);
  } catch (e) {
    scanScreen.start.pending = false;
    scanScreen.start.heldEnd = null;
    if (gen !== scanScreen.gen) return { stale: true };
    scanOver();
    // A resume that did not start leaves the scan stopped where it was; a start that failed, no scan.
    S.scanState = failAction === 'resume' ? 'stopped' : 'idle';
    paintScanState();
    setScanAction(failAction);
    refreshSteps();
    return { error: errText(e) };
  }
  scanScreen.start.pending = false;
  var ended = scanScreen.start.heldEnd;
  scanScreen.start.heldEnd = null;
  // The end of the run before this one no longer describes the session.
  scanScreen.end.session = null;
  scanScreen.end.failed = false;
  if (scanScreen.start.stopWanted) { scanScreen.start.stopWanted = false; sendCancel(); }
  return { value: value, ended: ended };
}

// The started scan is followed unless it already ended while its start was unanswered.
async function followStartedScan(gen, res) {
  if (res.ended) { await onScanDone(res.ended); return; }
  if (gen === scanScreen.gen && S.scanning) startWatchdog();
}

function destRefused(text) {
  return ['请选择存储卡以外的位置', '这个位置无法保存文件', '这个位置空间不足', '拒绝访问', 'Access is denied', '创建 session 失败']
    .some(function (k) { return text.indexOf(k) >= 0; }) || /建.*暂存/.test(text);
}

function resetScanUi() {
  paintScanState();
  paintRing(0);
  forgetSpeed();
  paintScanStats(null);
  S.etaText = '正在估算剩余时间';
  paintElapsed();
  resetWall();
  paintTip();
  setScanAction('stop');
  paintSub();
}

function setScanAction(state) {
  var a = SCAN_ACTION[state];
  if (!a) return;
  S.scanAction = state;
  var b = $('#p2lAction');
  b.textContent = a.label;
  b.classList.toggle('secondary', a.secondary);
  b.disabled = !a.action;
  if (state === 'done') $('#p2lSub').textContent = subDone();
}

// A scan the user, the low-space watchdog or a pulled card stopped has not completed: it says so.
function subDone() { return S.scanState === 'stopped' ? SUB_STOPPED : SUB_DONE; }

$('#p2lAction').addEventListener('click', function () {
  var a = SCAN_ACTION[S.scanAction];
  if (!a || !a.action || $('#p2lAction').disabled) return;
  a.action();
});

function paintSub() {
  var sub = $('#p2lSub');
  if (S.scanAction === 'done') { sub.textContent = subDone(); return; }
  sub.textContent = SUB_STOP_TEXT;
  var link = document.createElement('button');
  link.type = 'button';
  link.id = 'p2lStopInline';
  link.className = 'link-inline';
  link.textContent = SUB_STOP_LABEL;
  link.addEventListener('click', function () { $('#p2lAction').click(); });
  sub.appendChild(link);
  sub.appendChild(document.createTextNode('。'));
}

function paintRing(pct) {
  var ring = $('#p2lRing'), num = $('#p2lPct'), fg = $('#p2lRingFg');
  if (typeof pct === 'number' && isFinite(pct)) {
    ring.classList.remove('est');
    num.hidden = false;
    setText(num, Math.round(pct) + '%');
    var p = Math.min(100, Math.max(0, pct));
    S.pct = p;
    // The arc moves by whole percents, as its number does: each move is a short animation, and moving by
    // a hair at every progress event kept it animating all through the scan.
    var offset = (RING_C * (1 - Math.round(p) / 100)).toFixed(1);
    if (fg.style.strokeDashoffset !== offset) {
      fg.style.strokeDasharray = RING_C.toFixed(1);
      fg.style.strokeDashoffset = offset;
    }
  } else {
    ring.classList.add('est');
    num.hidden = true;
    S.pct = null;
    fg.style.strokeDasharray = '';
    fg.style.strokeDashoffset = '';
  }
}

function fmtClock(ms) {
  var s = Math.max(0, Math.floor(ms / 1000));
  var m = Math.floor(s / 60), r = s % 60;
  return (m < 10 ? '0' : '') + m + ':' + (r < 10 ? '0' : '') + r;
}

function paintElapsed() {
  if (!S.scanning) return;
  setText($('#p2lCount'), fmt(foundSoFar()));
  setText($('#p2lMeta'), '已用 ' + fmtClock(scanClockMs()) + (S.etaText ? ' · ' + S.etaText : ''));
}

// The card the scan reads, by its name, size and block device; how the scan stands before it.
var SCAN_TARGET = { running: '正在扫描：', finished: '已扫描：', stopped: '已停止扫描：' };
function paintScanTarget() {
  var d = S.selected;
  if (!d || !SCAN_TARGET[S.scanState]) return;
  $('#p2lTarget').textContent = SCAN_TARGET[S.scanState] + scanCardName(d);
}

// The scan screen's name of its card, in its titles of a scan and of a resume.
function scanCardName(d) {
  var dev = devName(d);
  return diskTitle(d) + '（' + humanSize(d.size) + (dev ? '，' + dev : '') + '）';
}

// The scan screen's marks of a running scan, or of one that is over ('finished' or 'stopped').
function paintScanState() {
  var ended = S.scanState !== 'running';
  var mark = $('#p2lLive');
  mark.textContent = LIVE_MARK[S.scanState];
  mark.classList.toggle('ended', ended);
  mark.hidden = !mark.textContent;
  setText($('#p2lWallNote'), ended ? WALL_NOTE.ended : WALL_NOTE.running);
}

// The end of a scan, as the scan screen keeps it: the time it took instead of a clock and a time left.
function endScanUi(state) {
  S.scanState = state;
  S.etaText = '';
  forgetSpeed();
  setText($('#p2lSpeed'), '—');
  setTip('');
  if (S.startedAt) setText($('#p2lMeta'), '用时 ' + fmtClock(scanClockMs()));
  paintScanTarget();
  paintScanState();
  if (S.live.length) paintWall();
}

// The scan is over, or no longer followed: its timers stop, and its live data is not handled any more.
function scanOver() {
  S.scanning = false;
  stopWatchdog();
  stopTicker();
  stopTips();
}

// The clock runs while the scan does, and so does the ring that turns when the scan gives no percentage:
// a scan that has ended turns nothing.
function startTicker() {
  stopTicker();
  $('#p2lRing').classList.remove('still');
  S.ticker = setInterval(function () {
    if (!S.scanning) { stopTicker(); return; }
    scanPainter.request();
  }, 1000);
}
function stopTicker() {
  if (S.ticker) clearInterval(S.ticker);
  S.ticker = null;
  $('#p2lRing').classList.add('still');
}

function paintTip() {
  var row = $('#p2lRotator');
  if (!TIPS.length) { row.hidden = true; return; }
  row.hidden = false;
  $('#p2lTip').textContent = TIPS[S.tipIdx % TIPS.length];
}
function setTip(text) {
  var row = $('#p2lRotator');
  if (!text) { row.hidden = true; return; }
  $('#p2lTip').textContent = text;
  row.hidden = false;
}
function startTips() {
  stopTips();
  S.tipIdx = 0;
  paintTip();
  if (!TIPS.length) return;
  S.tipTimer = setInterval(function () {
    $('#p2lTip').classList.add('fade');
    setTimeout(function () {
      if (!S.tipTimer) return;
      S.tipIdx = (S.tipIdx + 1) % TIPS.length;
      paintTip();
      $('#p2lTip').classList.remove('fade');
    }, 460);
  }, 9000);
}
function stopTips() {
  if (S.tipTimer) clearInterval(S.tipTimer);
  S.tipTimer = null;
  $('#p2lTip').classList.remove('fade');
}

// The read speed is taken from the engine's figures on the engine's clock (t_ms of its records): the
// records can reach the page late and many at once, and the page's own clock then turned seconds of
// reading into hundreds of MB/s. A speed is shown only while figures that moved keep coming: a record
// without a figure (estimate mode) or a pause of the figures shows "—", never the last speed.
var SPEED_STALE_MS = 3000;
// The size of the card the scan reads: on a resume scene, the session's card, whichever is chosen.
function scanCardBytes() {
  if (S.resume && S.resume.card && S.resume.card.size) return S.resume.card.size;
  return (S.selected && Number(S.selected.size)) || 0;
}

function paintScanStats(pct) {
  var total = scanCardBytes();
  if (typeof pct === 'number' && total > 0) {
    setText($('#p2lScanned'), humanSize(scannedBytes(pct)));
    setText($('#p2lTotal'), ' / ' + humanSize(total));
  } else {
    setText($('#p2lScanned'), '—');
    setText($('#p2lTotal'), '');
    forgetSpeed();
  }
  paintSpeed();
  paintScanTypes();
}

function scannedBytes(pct) {
  var total = scanCardBytes();
  return Math.round(total * Math.min(100, Math.max(0, pct)) / 100);
}

function forgetSpeed() {
  S.techSpeed = 0;
  S.techSample = null;
}

// Every record counts for the speed, also those the screen is not drawn for.
function sampleSpeed(pct, tMs) {
  var scanned = typeof pct === 'number' ? scannedBytes(pct) : 0;
  if (scanned <= 0 || typeof tMs !== 'number' || !isFinite(tMs)) {
    if (typeof pct !== 'number') forgetSpeed();
    return;
  }
  var sample = S.techSample;
  // A resumed run's engine starts its clock again.
  if (!sample || tMs < sample.t) {
    S.techSample = { t: tMs, bytes: scanned, at: Date.now() };
  } else if (tMs - sample.t >= 1000) {
    var inst = Math.max(0, (scanned - sample.bytes) / ((tMs - sample.t) / 1000));
    S.techSpeed = inst === 0 ? 0 : S.techSpeed === 0 ? inst : S.techSpeed * 0.6 + inst * 0.4;
    S.techSample = { t: tMs, bytes: scanned, at: Date.now() };
  }
}

function paintSpeed() {
  if (S.techSpeed > 0 && (!S.techSample || Date.now() - S.techSample.at > SPEED_STALE_MS)) forgetSpeed();
  setText($('#p2lSpeed'), S.techSpeed > 0 ? humanSize(Math.round(S.techSpeed)) + '/s' : '—');
}

// The tally counts each file by its record's type. 其余 are the earlier files of a resumed scan whose
// records the shell did not keep for the resume: no record of theirs will come. A file just found has its
// record on the way (the engine writes it once the file is whole, or its thumbnail made) and is counted
// under its type then, never as the rest first.
function paintScanTypes() {
  var el = $('#p2lTypes');
  var kinds = ['image', 'video', 'doc', 'other'];
  var parts = kinds.filter(function (k) { return S.typeCounts[k] > 0; })
    .map(function (k) { return CAT_LABEL[k] + ' <b>' + fmt(S.typeCounts[k]) + '</b>'; });
  if (parts.length && S.untyped > 0) parts.push('其余 <b>' + fmt(S.untyped) + '</b>');
  var html = parts.join(' · ');
  if (el.innerHTML !== html) el.innerHTML = html;
  el.hidden = parts.length === 0;
}

// Over a pulled card PhotoRec's reads fail at once and its position runs on at many times the card's
// speed, until the card watchdog's next tick sees the card gone. A position further on than the speed
// measured so far could have read (OUTRUN times it, over at least a second of the engine's clock) is
// held, and the card asked after at once: the record is shown once the card is known to be in, and
// dropped with the run when it is gone. Records after a held one wait behind it.
var OUTRUN = 4;
function outruns(p) {
  var s = S.techSample;
  if (!(S.techSpeed > 0) || !s || p.mode !== 'screen' || typeof p.percent !== 'number') return false;
  if (typeof p.t_ms !== 'number' || p.t_ms < s.t) return false;
  var read = scannedBytes(Math.min(100, p.percent)) - s.bytes;
  return read > OUTRUN * S.techSpeed * Math.max(1, (p.t_ms - s.t) / 1000);
}

function onProgress(p, cardIn) {
  if (!S.scanning || !p) return;
  runGoesOn();
  if (!cardIn && (S.heldProgress || outruns(p))) {
    S.heldProgress = p;
    watchCard();
    return;
  }
  var exact = p.mode === 'screen' && typeof p.percent === 'number';
  // A resumed run starts from a little before where the user saw it stop, and its first records may come
  // before it has counted them: what was shown never goes down.
  var found = Number(p.files_found) || 0;
  S.lastFiles = S.resumeFloor ? Math.max(S.lastFiles, runFound(found)) : found;
  // PhotoRec's position runs back when it looks again inside a file it found broken, or when a resumed
  // run starts a little before where the last one was seen to stop: the position shown is the furthest
  // this scan has read, and the time left is reckoned from it.
  var pct = exact ? Math.max(S.furthestPct, Math.min(100, Math.max(0, p.percent))) : null;
  if (pct !== null) S.furthestPct = pct;
  S.progressPct = pct;
  sampleSpeed(pct, p.t_ms);
  scanScreen.progressDirty = true;
  if (exact) {
    S.pct = pct;
    if (pct >= 99.5 && S.scanAction !== 'done') setScanAction('done');
    // Reckoned from this run's own pace: a run that starts over reads again what the earlier one read.
    var ran = Date.now() - S.runFrom.at, gained = pct - S.runFrom.pct;
    var left = gained > 0.5 ? ran * (100 - pct) / gained : 0;
    var mins = Math.round(left / 60000);
    if (mins >= 1) S.etaText = '预计剩余 ' + mins + ' 分钟';
    else if (left > 3000) S.etaText = '预计剩余不到 1 分钟';
    else S.etaText = '正在估算剩余时间';
  } else {
    S.pct = null;
    S.etaText = '进度以已找到的数量为准' + (p.phase ? '（' + p.phase + '）' : '');
  }
  scanPainter.request();
}

// A type without a tab of its own is counted under 其他, as its cell on the wall is tagged.
function countType(rec) {
  if (rec) S.typeCounts[CAT_LABEL[rec.type] ? rec.type : 'other']++;
}

function onScanLive(p) {
  if (!S.scanning || !p) return;
  runGoesOn();
  countType(p);
  var total = Number(p.total);
  S.liveTotal = Math.max(S.liveTotal, isFinite(total) ? runFound(total) : 0);
  // A picture the engine passed over to keep up with the scan is counted, not shown: the wall shows
  // what is being found now, and the +N cell counts the rest.
  if (!p.passed_over) {
    S.liveNewestAt = Date.now();
    S.live.push(p);
  }
  if (S.live.length > WALL_MAX) {
    // The oldest cells go from the top of the grid (the +N cell is last) at the next paint; redrawing
    // all 260 would cost more than a frame.
    var drop = S.live.length - WALL_MAX;
    S.live.splice(0, drop);
    var drawn = Math.min(drop, S.liveRendered);
    scanScreen.wallStale += drawn;
    S.liveRendered -= drawn;
  }
  scanPainter.request();
}


// Everything the scan screen shows from its events, at most once a second, the pace of its clock. The
// last records of a scan may come after its last progress event: the counts by type are drawn with the
// wall, so they still add up to what was found.
function paintScanNow() {
  if (!S.scanning) return;
  if (scanScreen.progressDirty) {
    scanScreen.progressDirty = false;
    paintRing(S.progressPct);
    paintScanStats(S.progressPct);
  } else {
    // The speed runs out and the type line follows the live wall between records too.
    paintSpeed();
    paintScanTypes();
  }
  paintElapsed();
  if (S.screenName === 'p2live' && (S.live.length || scanScreen.wallStale)) paintWall();
}
var scanPainter = throttledPaint(1000, paintScanNow);

// The engine's records of what it found may come before its progress line counts them: the count beside
// the wall is never below what the wall shows.
function foundSoFar() { return Math.max(S.lastFiles, S.liveTotal); }

function wallRest() { return Math.max(0, foundSoFar() - S.live.length); }

function wallCellHtml(it, isNew) {
  var type = CAT_LABEL[it.type] ? it.type : 'other';
  var inner;
  if (it.thumb) {
    inner = pictureHtml(it.thumb);
  } else {
    var ext = it.ext ? String(it.ext).toUpperCase() + ' 文件' : CAT_LABEL[type];
    inner = '<div class="ph"><span class="ph-icon">' + iconSvg(CAT_ICON[type], 26) + '</span>' +
      '<span class="ph-type">' + esc(ext) + '</span><span class="ph-meta">' + esc(humanSize(it.size)) + ' · 无预览</span></div>';
  }
  return '<div class="wall-cell' + (isNew ? ' new' : '') + '">' + inner + '<span class="wall-tag">' + CAT_LABEL[type] + '</span></div>';
}

function paintWall() {
  var grid = $('#p2lGrid'), empty = $('#p2lEmpty');
  if (!S.live.length) {
    letGoPictures(grid);
    S.liveRendered = 0;
    scanScreen.wallStale = 0;
    empty.textContent = (S.lastFiles > 0 || S.liveTotal > 0) ? '正在生成预览' : '正在查找文件';
    empty.hidden = false;
    return;
  }
  empty.hidden = true;
  for (var gone; scanScreen.wallStale > 0 && (gone = grid.firstElementChild) && gone.id !== 'p2lPlus'; scanScreen.wallStale--) {
    letGoPictures(gone);
    gone.remove();
  }
  scanScreen.wallStale = 0;
  if (S.liveRendered > S.live.length) { letGoPictures(grid); S.liveRendered = 0; }
  var plus = $('#p2lPlus');
  if (S.liveRendered === 0 && plus && plus.parentNode !== grid) plus = null;
  var html = '';
  for (var i = S.liveRendered; i < S.live.length; i++) html += wallCellHtml(S.live[i], i === S.live.length - 1);
  var grown = !!html;
  if (html) {
    if (plus) plus.insertAdjacentHTML('beforebegin', html);
    else grid.insertAdjacentHTML('beforeend', html);
    drawPictures(grid);
  }
  S.liveRendered = S.live.length;
  var rest = wallRest();
  plus = $('#p2lPlus');
  if (rest > 0) {
    if (!plus) {
      plus = document.createElement('div');
      plus.id = 'p2lPlus';
      plus.className = 'wall-cell plus';
      plus.innerHTML = '<b></b><span></span>';
      grid.appendChild(plus);
      grown = true;
    }
    setText(plus.firstChild, '+' + fmt(rest));
    setText(plus.lastChild, S.scanState !== 'running' ? PLUS_ENDED
      : (typeof S.pct === 'number' && S.pct >= 99.5) ? '正在整理…' : '持续增加中…');
  } else if (plus) {
    plus.remove();
  }
  // Asking for the height lays the wall out at once: only worth it when the wall grew.
  if (grown && S.liveFollow) { var sc = $('#p2lScroll'); sc.scrollTop = sc.scrollHeight; }
}

// The wall and the grid show each thumbnail (256 px on its longer side) in a cell of some 140 × 105 px. An
// <img> keeps the whole picture decoded in the web process for as long as it is on the page, twice to four
// times the pixels the cell shows, and the wall and the grid hold a few hundred of them. A cell's picture
// is decoded off the page instead, drawn into a canvas at the pixels its cell shows, and let go: only that
// small copy stays. The canvas is drawn on the processor (it is read back, as far as the web view can tell):
// with a graphics processor each of hundreds of small canvases would otherwise become a layer of its own.
function pictureHtml(path) {
  return '<canvas class="pic" data-src="' + esc(fileSrc(String(path))) + '"></canvas>';
}

// Pictures are decoded a few at a time (each is whole while it is decoded, and a block of 60 cells decoded
// at once held all 60 whole pictures for a moment) and drawn into their cells a few a frame: a block that
// scrolling brings near had its pictures land in one or two frames, each drawn and painted on the
// processor, and those frames came 40 ms late. The cells nearest the view have their pictures first, and
// a cell taken off the page before its turn costs no decoding. A cell's size is read when its picture is
// drawn: a grid is usually built before its screen is shown, when its cells have no size yet.
var PICTURES_AT_ONCE = 4;
var PICTURES_PER_FRAME = 4;
var pictures = {
  waiting: [],  // canvases whose pictures are not asked for yet
  decoded: [],  // pictures decoded and waiting for a frame to be drawn in
  coming: 0,    // pictures asked for and neither drawn nor let go
  frame: 0,     // the animation frame asked for, or 0
  far: []       // wall canvases whose pictures wait for the wall to come near them
};

function drawPictures(el) {
  el.querySelectorAll('canvas.pic:not([width])').forEach(function (canvas) {
    if (canvas.__picture) return;
    canvas.__picture = 'waiting';
    pictures.waiting.push(canvas);
  });
  askPictureFrame();
}

function askPictureFrame() {
  if (pictures.frame) return;
  if (pictures.decoded.length || (pictures.waiting.length && pictures.coming < PICTURES_AT_ONCE)) {
    pictures.frame = requestAnimationFrame(pictureFrame);
  }
}

function pictureFrame() {
  pictures.frame = 0;
  askPictures();
  // Every size is read before any canvas is drawn: a size read after a drawing lays the page out again.
  var due = pictures.decoded.splice(0, PICTURES_PER_FRAME).filter(function (img) {
    if (!img.__done && img.__canvas.__picture === img) return true;
    pictureDone(img);
    return false;
  });
  var sizes = due.map(function (img) { return [img.__canvas.clientWidth, img.__canvas.clientHeight]; });
  due.forEach(function (img, i) {
    paintPicture(img.__canvas, img, sizes[i][0], sizes[i][1]);
    pictureDone(img);
  });
  askPictureFrame();
}

// A wall that follows the newest grows by a few rows at each drawing and jumps to its end: most of a second's
// cells are scrolled past before any frame shows them, and their pictures were decoded and drawn all the
// same. A wall cell's picture is asked for only while the cell is within a row of the wall's view; the
// others wait aside until the wall is scrolled.
var WALL_NEAR_PX = 120;

function wakeFarPictures() {
  if (!pictures.far.length) return;
  pictures.far.forEach(function (canvas) {
    if (canvas.__picture !== 'far') return;
    if (!canvas.isConnected) { canvas.__picture = null; return; }
    canvas.__picture = 'waiting';
    pictures.waiting.push(canvas);
  });
  pictures.far = [];
  askPictureFrame();
}

// Asks for the pictures of the waiting cells nearest their view (the grid's or the wall's box).
function askPictures() {
  pictures.waiting = pictures.waiting.filter(function (canvas) {
    if (canvas.__picture !== 'waiting') return false;
    if (canvas.isConnected) return true;
    canvas.__picture = null;
    return false;
  });
  var free = PICTURES_AT_ONCE - pictures.coming;
  if (free <= 0 || !pictures.waiting.length) return;
  var views = new Map();
  var byDistance = pictures.waiting.map(function (canvas) {
    var box = canvas.closest('#p3Grid, #p2lScroll');
    var view = views.get(box);
    if (!view) {
      view = box ? box.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
      views.set(box, view);
    }
    var r = canvas.getBoundingClientRect();
    return { canvas: canvas, wall: !!box && box.id === 'p2lScroll',
      d: r.bottom < view.top ? view.top - r.bottom : r.top > view.bottom ? r.top - view.bottom : 0 };
  }).filter(function (w) {
    if (!w.wall || w.d <= WALL_NEAR_PX) return true;
    w.canvas.__picture = 'far';
    pictures.far.push(w.canvas);
    return false;
  }).sort(function (a, b) { return a.d - b.d; });
  var asked = new Set();
  byDistance.slice(0, free).forEach(function (w) { asked.add(w.canvas); askPicture(w.canvas); });
  pictures.waiting = pictures.waiting.filter(function (canvas) { return !asked.has(canvas) && canvas.__picture === 'waiting'; });
}

function askPicture(canvas) {
  var img = new Image();
  img.__canvas = canvas;
  canvas.__picture = img;
  pictures.coming++;
  img.src = canvas.dataset.src;
  img.decode().then(function () {
    if (canvas.__picture !== img) { pictureDone(img); return; }
    pictures.decoded.push(img);
    askPictureFrame();
  }, function () {
    // A picture that cannot be read (its thumbnail missing or damaged) is not asked for again at every
    // drawing of its part of the page: the wall's once a second went on loading every such picture it held.
    if (canvas.__picture === img) canvas.__picture = 'unreadable';
    pictureDone(img);
  });
}

function paintPicture(canvas, img, width, height) {
  canvas.__picture = null;
  var scale = Math.min(1, Math.max(width / img.naturalWidth, height / img.naturalHeight) * (window.devicePixelRatio || 1));
  // Without a size (its screen went meanwhile) the picture is kept as it came.
  if (!(scale > 0)) scale = 1;
  canvas.width = Math.max(1, Math.round(img.naturalWidth * scale));
  canvas.height = Math.max(1, Math.round(img.naturalHeight * scale));
  var g = canvas.getContext('2d', { willReadFrequently: true });
  g.imageSmoothingQuality = 'high';
  g.drawImage(img, 0, 0, canvas.width, canvas.height);
}

// A picture let go before it came frees its place at once, without waiting for its decoding to be cut short.
function pictureDone(img) {
  if (img.__done) return;
  img.__done = true;
  img.removeAttribute('src');
  img.__canvas = null;
  pictures.coming--;
  askPictureFrame();
}

// Empties a part of the page and lets its pictures go now: a canvas taken off the page keeps its pixels,
// and a picture still coming stays decoded, until the element is collected, which can be long after a
// block scrolled away. Cut to nothing, the canvas holds nothing, whenever it goes.
function letGoPictures(el) {
  var coming = [];
  el.querySelectorAll('canvas.pic').forEach(function (canvas) {
    if (canvas.__picture instanceof Image) coming.push(canvas.__picture);
    canvas.__picture = null;
    canvas.width = 0;
    canvas.height = 0;
  });
  el.textContent = '';
  coming.forEach(pictureDone);
}

// The wall's pictures are let go while another screen is up: the web process keeps a decoded copy of
// each picture on the page, and with 260 cells that held it above its budget through the preview that
// follows a scan. The records stay in S.live, so the wall comes back as it was when its screen does.
function releaseWall() {
  if (!S.liveRendered && !scanScreen.wallStale) return;
  letGoPictures($('#p2lGrid'));
  S.liveRendered = 0;
  scanScreen.wallStale = 0;
}

function resetWall() {
  scanPainter.cancel();
  scanScreen.progressDirty = false;
  scanScreen.wallStale = 0;
  S.live = [];
  S.liveRendered = 0;
  S.liveFollow = true;
  S.liveTotal = 0;
  S.liveNewestAt = 0;
  letGoPictures($('#p2lGrid'));
  $('#p2lScroll').scrollTop = 0;
  $('#p2lEmpty').hidden = false;
  $('#p2lBack').hidden = true;
}

function wallScroll() {
  wakeFarPictures();
  var sc = $('#p2lScroll');
  var near = sc.scrollTop + sc.clientHeight >= sc.scrollHeight - 32;
  S.liveFollow = near;
  $('#p2lBack').hidden = near;
}
$('#p2lScroll').addEventListener('scroll', wallScroll);
$('#p2lBack').addEventListener('click', function () {
  S.liveFollow = true;
  $('#p2lBack').hidden = true;
  var sc = $('#p2lScroll');
  sc.scrollTop = sc.scrollHeight;
});

// A tick is skipped while the previous one still waits for its answer, and an answer counts only for the
// scan it was asked about. The shell answers whether the device list names the card's disk, and runs the
// list only when the kernel's entry for that disk changed: a list probes every disk of the machine.
function startWatchdog() {
  stopWatchdog();
  S.watchdog = setInterval(watchCard, 3000);
}

// One look at the scanned card: a card gone ends the run; any other answer lets a progress record held
// for the look (onProgress) through.
async function watchCard() {
  if (!S.scanning || !S.selected || scanScreen.watchdogBusy) return;
  var gen = scanScreen.gen, device = devicePath(S.selected);
  scanScreen.watchdogBusy = true;
  var card;
  try { card = await invoke('watch_card', { device: device }); } catch (e) { card = null; }
  scanScreen.watchdogBusy = false;
  if (gen !== scanScreen.gen || !S.scanning) return;
  if (card && card.present === false) { devicePulled(); return; }
  var held = S.heldProgress;
  S.heldProgress = null;
  if (held) onProgress(held, true);
}
function stopWatchdog() { if (S.watchdog) clearInterval(S.watchdog); S.watchdog = null; }

function sendCancel() {
  try { Promise.resolve(invoke('cancel_scan')).catch(function () {}); } catch (e) { /* the engine's exit tells */ }
}

// The waiting screen comes up before the end of the scan a pulled card cut off: the engine still stops
// PhotoRec and writes its reports, and both answers of that screen go on with its session.
function devicePulled() {
  if (!S.scanning && !S.session) return;
  scanOver();
  endScanUi('stopped');
  scanScreen.pulledEnd = new Promise(function (resolve) { scanScreen.pulledEnded = resolve; });
  showPulled(PULLED_TITLE, PULLED_TEXT, null);
  sendCancel();
  probeResume();
}

var PULLED_TITLE = '存储卡已断开';
var PULLED_TEXT = '请插回本次扫描的存储卡。';
// The engine compared what the card inserted holds with what the scan found, and they differ.
var OTHER_CARD_TITLE = '插着的这张卡不是扫描的那张';
var OTHER_CARD_TEXT = '它和扫描的那张卡看起来一样，但卡上的内容对不上，所以没有接着扫，也没有从它读取任何文件。请插回扫描的那张卡，再点「重试」。';
// The same, while other cards alike are in: one of those is hers, so she is not asked to insert it.
var REFUSED_TITLE = '刚才那张卡不是扫描的那张';
// The engine's words for a card alike that is not as the scan found it: another card, or hers written
// since. Neither can be told from the other, so the titles claim neither.
var NOT_AS_SCANNED = '和扫描时记下的不一样';
function saysNotAsScanned(said) { return said.indexOf(NOT_AS_SCANNED) >= 0; }
var CHANGED_CARD_TITLE = '插着的卡和扫描时不一样';
var CHANGED_CARD_TEXT = '它和扫描的那张卡看起来一样，但卡上有几处内容和扫描时不一样：要么它是另一张一样的卡，要么它就是扫描的那张卡，' +
  '只是扫描之后又被写过。所以没有接着扫，也没有从它读取任何文件。请插回扫描的那张卡，再点「重试」；如果插着的就是那张卡，请回到第一步重新扫描它。';
var CHANGED_REFUSED_TITLE = '刚才那张卡和扫描时不一样';
// The engine's words for an image file the session names that she cannot read herself: no card to put
// back and no rights to grant would change it.
var NOT_HERS_TO_READ = '也不是你自己能读的镜像文件';
var NOT_HERS_TITLE = '读不了这次扫描的镜像文件';
// The opening of the shell's refusals of the chosen card: no longer under its number, or in use.
var CHOSEN_CARD_REFUSED = '你选的那张卡';
// The opening of the shell's refusal of a card no longer under the number the page gave.
var NOT_THE_CHOSEN_CARD = '你选的那张卡已经不在这个位置了';
var PULLED_STILL_OUT = '仍未检测到本次扫描的存储卡。请把它插回，再点「重试」。';

// The card-removed screen with its words, and the cards alike she is asked to choose from (or null).
function showPulled(title, text, choices) {
  $('#p2pTitle').textContent = title;
  setWords($('#p2pText'), text);
  pulledChoices(choices);
  showScreen('p2pulled', 2);
}

// Several cards alike are in and only she can say which one the scan read: nothing was disconnected.
function offerCards(several) {
  showPulled('插着 ' + several.length + ' 张一样的卡', severalSentence(S.selected, several, true), several);
}

function refusedSentence(refused, left) {
  return '刚才试的' + cardNamed(refused) + '和扫描的那张卡看起来一样，但卡上的内容对不上，没有从它读取任何文件。' +
    (left.length === 1 ? '还插着一张一样的卡（' + (devName(left[0]) || humanSize(left[0].size)) + '），点一下它，先核对它是不是扫描的那张，是才接着扫。'
      : '还插着 ' + left.length + ' 张一样的卡，请点一下本次扫描的那张。');
}

// The cards the engine refused to resume the session on, while each stays in: none is offered to it
// again. Only the engine tells a card alike from hers, and hers put back may come under the number the
// refused one had (a reader keeps its disk when a card is swapped in it): a refused card seen gone is
// forgotten, and whatever is in its place is the engine's to judge.
function refusedCard(d) { return refusedFor(S.session, d); }

// Whether the engine refused disk d for the session whose folder is `session`, or whose folder's name is
// `session` (a history record's session_id).
function refusedFor(session, d) {
  var r = scanScreen.refused;
  if (!d || !r.session || !session) return false;
  if (r.session !== session && r.session.replace(/\/+$/, '').split('/').pop() !== session) return false;
  return r.cards.some(function (c) { return stillIn(c, d); });
}

// Disk `d` of a later list is card `c` still in its reader: the same number and card, and no other
// medium put in since. The kernel counts what a reader held (media): a card swapped in, however
// quickly, is another, even one that cannot be told from the refused one by anything on it.
function stillIn(c, d) {
  return !!d && d.number === c.number && sameCard(c, d) && (c.media == null || d.media == null || c.media === d.media);
}

// Forgets the refused cards that `disks` (a device list) no longer holds as they were.
function forgetGoneRefused(disks) {
  var r = scanScreen.refused;
  r.cards = r.cards.filter(function (c) { return disks.some(function (d) { return stillIn(c, d); }); });
}

// While cards are refused, each is looked for every second: a swap of cards in a reader takes longer.
function watchRefused() {
  if (scanScreen.refusedWatch) return;
  scanScreen.refusedWatch = setInterval(async function () {
    var r = scanScreen.refused;
    if (r.session !== S.session || !r.cards.length) {
      clearInterval(scanScreen.refusedWatch);
      scanScreen.refusedWatch = null;
      return;
    }
    if (S.scanning || scanScreen.refusedLooking) return;
    scanScreen.refusedLooking = true;
    var gone = [];
    for (var i = 0; i < r.cards.length; i++) {
      var card;
      try { card = await invoke('watch_card', { device: devicePath(r.cards[i]) }); } catch (e) { card = null; }
      if (card && card.present === false) gone.push(r.cards[i]);
    }
    scanScreen.refusedLooking = false;
    if (scanScreen.refused === r) r.cards = r.cards.filter(function (c) { return gone.indexOf(c) < 0; });
  }, 1000);
}

// The engine refused the card the resume was offered; `said` is its reason, when it just gave one.
// Whether a card alike that it has not refused is in decides the words: then she chooses again among
// those, else she is asked for her card.
async function showOtherCard(said) {
  var refused = S.selected;
  if (scanScreen.refused.session !== S.session) scanScreen.refused = { session: S.session, cards: [], changed: false };
  if (refused && !refusedCard(refused)) scanScreen.refused.cards.push(refused);
  if (said !== undefined) scanScreen.refused.changed = saysNotAsScanned(said);
  watchRefused();
  var session = S.session;
  var found = await scannedCardNow();
  if (S.session !== session || S.scanning) return;
  var left = found ? (found.disk ? [found.disk] : (found.several || [])) : [];
  if (left.length) showPulled(scanScreen.refused.changed ? CHANGED_REFUSED_TITLE : REFUSED_TITLE, refusedSentence(refused, left), left);
  else showRefusedIn();
}

// The refused card is the one in: what the engine said of it.
function showRefusedIn() {
  if (scanScreen.refused.changed) showPulled(CHANGED_CARD_TITLE, CHANGED_CARD_TEXT, null);
  else showPulled(OTHER_CARD_TITLE, OTHER_CARD_TEXT, null);
}

// Where the scanned card is listed now (findCard), the cards the engine refused left out: put back, it
// may have another number, which the resume then uses. Answers findCard's answer with refusedIn (a
// refused card is in), or null when there is no card to look for or no list to be had: the engine's own
// answer then tells.
async function scannedCardNow() {
  if (!S.selected) return null;
  var list;
  try { list = await invoke('list_devices'); } catch (e) { return null; }
  var disks = (list && list.disks) || [];
  forgetGoneRefused(disks);
  var offered = disks.filter(function (d) { return d && notOffered(d) === ''; });
  var found = findCard(S.selected, offered.filter(function (d) { return !refusedCard(d); }));
  found.refusedIn = offered.some(refusedCard);
  return found;
}

function pulledChoices(several) {
  var box = $('#p2pCards');
  box.hidden = !several;
  scanScreen.cardChoices = several || [];
  if (several) renderCards(box, several);
  else box.textContent = '';
}

// 重试 while the card is still out keeps the user waiting for it: the card list or the results would only
// send them back here.
$('#p2pRescan').addEventListener('click', async function () {
  var button = this;
  button.disabled = true;
  var found;
  try {
    await scanScreen.pulledEnd;
    found = await scannedCardNow();
  } finally {
    button.disabled = false;
  }
  if (S.screenName !== 'p2pulled') return;
  if (found && found.several) { offerCards(found.several); return; }
  if (found && !found.disk) {
    if (found.refusedIn) showRefusedIn();
    else showPulled(PULLED_TITLE, PULLED_STILL_OUT, null);
    return;
  }
  if (found) chooseCard(found.disk);
  pulledChoices(null);
  await pulledGoOn();
});

async function pulledGoOn() {
  if (!S.session) { await goP1(); return; }
  await probeResume();
  if (S.canResume === false) await goP1();
  else await enterResume();
}

$('#p2pCards').addEventListener('click', async function (ev) {
  var card = ev.target.closest('.drive-card');
  if (!card || card.dataset.disk == null) return;
  var n = Number(card.dataset.disk);
  var rec = scanScreen.cardChoices.find(function (d) { return d.number === n; });
  if (!rec || S.screenName !== 'p2pulled') return;
  chooseCard(rec);
  pulledChoices(null);
  await pulledGoOn();
});
$('#p2pView').addEventListener('click', async function () {
  await scanScreen.pulledEnd;
  if (!S.session) { await goP1(); return; }
  organizeWorking('');
  showScreen('p3loading', 3);
  await loadPreview();
});

function cancelScan() {
  $('#p2lAction').disabled = true;
  stopTips();
  setTip('正在整理扫描结果');
  scanScreen.start.userStopped = true;
  if (scanScreen.start.pending) { scanScreen.start.stopWanted = true; return; }
  sendCancel();
}

/* ---------- scan end, resume and organizing ---------- */

// What the engine said on its error output, in its own lines: a refusal there is a message of several
// lines, which the shell passes on among the others of the tail.
function engineSaid(tail) {
  var prefix = '[stderr] ';
  return String(tail || '').split('\n').filter(function (l) { return l.indexOf(prefix) === 0; })
    .map(function (l) { return l.slice(prefix.length); }).join('\n').trim();
}

function lastTailLine(tail, words) {
  var lines = String(tail || '').split('\n');
  for (var i = lines.length - 1; i >= 0; i--) {
    var l = lines[i];
    if (words.some(function (w) { return l.indexOf(w) >= 0; })) return l.trim();
  }
  return '';
}

async function onScanDone(d) {
  d = d || {};
  if (scanScreen.start.pending) { scanScreen.start.heldEnd = d; return; }
  var waitingForCard = S.screenName === 'p2pulled';
  scanScreen.pulledEnded();
  scanPainter.flush();
  var code = d.exit_code;
  var wasRunning = S.scanning;
  S.resume = null;
  scanOver();
  // A scan that ended by itself has read the whole card, whatever PhotoRec's last repaint said.
  var byItself = code === EXIT.ok && d.canceled !== true && d.low_space !== true && !scanScreen.start.userStopped && !!d.session;
  if (wasRunning) {
    if (byItself) { S.furthestPct = 100; paintRing(100); paintScanStats(100); }
    endScanUi(byItself ? 'finished' : 'stopped');
  }
  setScanAction('done');
  // A resume ends without naming its session only when the engine would not go on with the card.
  var resumed = !d.session && code !== EXIT.noResumePoint ? scanScreen.resumes : null;
  if (code === EXIT.otherCard && (d.session || resumed)) {
    S.session = d.session || resumed;
    await showOtherCard(engineSaid(d.tail));
    return;
  }
  if (resumed) {
    S.session = resumed;
    showResumeRefused(d.tail);
    return;
  }
  if (code === EXIT.otherCard || code === EXIT.noResumePoint) {
    if (d.session) S.session = d.session;
    var otherSaid = saysNotAsScanned(engineSaid(d.tail)) ? CHANGED_CARD_TITLE : OTHER_CARD_TITLE;
    var msg = code === EXIT.otherCard ? otherSaid + '，没法接着扫' : '上次的断点信息不在了，没法接着扫';
    var detail = code === EXIT.otherCard ? '' : lastTailLine(d.tail, ['断点', '续扫失败']);
    toast(msg + (detail ? '：' + detail : '') + '，请回上一步重新选卡');
    await goP1();
    return;
  }
  if (!d.session && code === EXIT.refused) {
    // The engine judged the save place as a recovery will judge it, and refused it before scanning.
    showScreen('p1', 1);
    var why = engineSaid(d.tail);
    showDestHint(why.split('\n')[0]);
    showProblem({ title: '这个位置不能保存找回的文件', body: why, mainText: '选择文件夹', onMain: pickDestParent, secondText: '关闭' });
    return;
  }
  if (!d.session) {
    // "读不到" begins the engine's words for a card it could not open.
    var reason = lastTailLine(d.tail, ['错误', '失败', 'error', 'Error', '✗', '读不到']);
    var body = '';
    if (/权限|管理员|elevat/i.test(reason)) body = '读取存储卡需要管理员权限。请在系统弹出的授权窗口中确认。';
    else if (/卡|device|disk|volume/i.test(reason)) body = '未检测到存储卡。请插入存储卡后重试。';
    showScreen('p1', 1);
    showProblem({ title: '扫描未能启动', body: body, mainText: '重试', onMain: startScan, secondText: '关闭' });
    return;
  }
  S.session = d.session;
  if (wasRunning || waitingForCard) S.scanSeen = { session: d.session, count: foundSoFar() };
  S.lowSpaceStop = d.low_space === true;
  scanScreen.end.session = d.session;
  scanScreen.end.failed = typeof code === 'number' && code !== EXIT.ok && !S.lowSpaceStop &&
    !(d.canceled === true || scanScreen.start.userStopped);
  if (waitingForCard) return;
  if (d.card_gone === true) {
    // The engine's own end says the card went away: a pull, also when the card watch had not looked yet.
    showPulled(PULLED_TITLE, PULLED_TEXT, null);
    await probeResume();
    return;
  }
  organizeWorking(S.lowSpaceStop ? '空间不足，已停止扫描。' : '');
  showScreen('p3loading', 3);
  await loadPreview();
}

// A resume the engine refused for a reason of its own (a card it could not open, a disk it will not
// read): its words, on the screen whose 重试 looks for the card again and goes back to the resume, never
// to a fresh scan of the card refused.
function showResumeRefused(tail) {
  var said = engineWords(engineSaid(tail)) || engineWords(lastTailLine(tail, ['错误', '失败', 'error', 'Error', '✗', '读不到']));
  showPulled(RESUME_REFUSED_TITLE, said || RESUME_REFUSED_TEXT, null);
}
var RESUME_REFUSED_TITLE = '没能接着扫';
var RESUME_REFUSED_TEXT = '这次没有接着扫，也没有从这张卡读取任何文件。';

// The circle turns while the organizing runs; one that failed waits for the user and shows a still mark:
// the card, when it is the card that must come back.
function paintOrganizeIcon(working, mark) {
  var icon = $('#p3lIcon');
  icon.className = 'circle56' + (working ? '' : ' warn');
  icon.dataset.mark = working ? 'refresh' : (mark || 'warn');
  icon.innerHTML = working ? '<span class="spin">' + iconSvg('refresh', 24) + '</span>' : iconSvg(icon.dataset.mark, 24);
}

function organizeWorking(note) {
  paintOrganizeIcon(true);
  $('#p3lTitle').textContent = '正在整理扫描结果';
  $('#p3lText').textContent = '';
  $('#p3lNote').textContent = note || '';
  $('#p3lRetry').hidden = true;
  $('#p3lBack').hidden = true;
}

function organizeFailed(title, note, mark) {
  paintOrganizeIcon(false, mark);
  $('#p3lTitle').textContent = title;
  setWords($('#p3lText'), note || '');
  $('#p3lNote').textContent = '';
  $('#p3lRetry').hidden = false;
  $('#p3lBack').hidden = false;
  showScreen('p3loading', 3);
}

// "112" alone would also match dates and fingerprints in session paths.
function diskFullText(t) { return /os error 112|空间不足|No space left|disk full|Disk quota/i.test(t); }

// The preview's own state beside the fields of S.
var previewScreen = {
  // One organizing run per session at a time: every way into the preview joins the run in flight.
  organizing: null,
  // The report's files sorted out once per report: the tabs' counts, the pick counts and every drawing of
  // the grid went through all the card's files again, several times per drawing (at 20,000 photos some
  // 100 ms in one go). Lists handed out are shared: read them, never change them.
  files: sortingOut(null),
  // The current tab's files as the grid shows them; a cell's data-idx is its position here.
  gridList: [],
  // What the grid holds, so a new page only appends its cells and a pick change only restyles the
  // cells it touched: rebuilding 2,000 cells on every scroll step stalls the page for a second.
  gridDrawn: { list: null, tiered: false, count: 0, nConf: 0 },
  // Block element -> { from, to, built }, positions in previewScreen.gridList.
  gridBlocks: new Map()
};

function loadPreview() {
  if (!S.session) return Promise.resolve();
  var session = S.session;
  if (previewScreen.organizing && previewScreen.organizing.session === session) return previewScreen.organizing.promise;
  var promise = (async function () {
    var res = null, failure = null;
    try {
      res = await invoke('run_preview', { session: session }, previewElement);
    } catch (e) {
      // Only looked at, never shown: the system's number tells a full disk.
      failure = rawErrText(e);
    }
    return { res: res, failure: failure };
  })();
  var entry = { session: session, promise: null };
  entry.promise = promise.then(async function (out) {
    if (previewScreen.organizing === entry) previewScreen.organizing = null;
    // A late answer for another session, or one that arrives while a new scan runs, is dropped.
    if (S.session !== session || S.scanning) return;
    await applyPreview(out.res, out.failure);
  });
  previewScreen.organizing = entry;
  return entry.promise;
}

async function applyPreview(res, failure) {
  if (failure !== null) {
    S.preview = null;
    organizeFailed('扫描结果尚未整理完成。', diskFullText(failure) ? '请释放保存位置所在磁盘的空间。' : '');
    return;
  }
  var org = res && res.organize;
  if (!org || org.ok !== true) {
    S.preview = null;
    // The engine's own sentence says what is wrong with the card, such as two cards alike put in at once;
    // one that may be hers, written since, is not asked for as if it were out.
    var cardSaid = org && typeof org.reason === 'string' ? plainWords(org.reason) : '';
    if (!org || org.card_problem !== true) organizeFailed('扫描结果尚未整理完成。', '');
    else if (cardSaid.indexOf(NOT_HERS_TO_READ) >= 0) organizeFailed(NOT_HERS_TITLE, cardSaid);
    else organizeFailed(saysNotAsScanned(cardSaid) ? CHANGED_CARD_TITLE : '请插回本次扫描的存储卡。', cardSaid, 'sd');
    return;
  }
  S.preview = res;
  if (!res.files || !res.files.length) {
    await probeResume();
    paintP3Empty();
    showScreen('p3empty', 3);
    return;
  }
  if (res.scan && (res.scan.canceled === true || scanIncomplete())) await probeResume();
  // The answer of a large card is read in one task already: its files are sorted out in tasks of their
  // own, and the preview is drawn in another. A newer organizing or a new scan meanwhile takes over.
  if (S.preview !== res || !(await sortOutInSlices(res))) return;
  await nextTask();
  if (S.preview !== res) return;
  S.shown = 60;
  S.cleanOpen = false;
  if (S.pickFor !== S.session) { S.unpicked = new Set(); S.pickFor = S.session; }
  renderPreview();
  paintP3Notes();
  showScreen('p3', 3);
}

async function probeResume() {
  if (!S.session) { S.canResume = false; return; }
  try {
    var session = S.session;
    var r = await invoke('resume_info', { session: session });
    S.canResume = !!(r && r.can_resume);
    var at = r && r.can_resume ? Number(r.percent) : NaN;
    S.resumeAt = isFinite(at) ? { session: session, percent: at, fromStart: r.from_start === true } : null;
  } catch (e) {
    S.canResume = null;
    S.resumeAt = null;
  }
}

function resetWallBadges() { $$('#p2lGrid .wall-new').forEach(function (el) { el.remove(); }); }

// 继续扫描 pressed where the scan cannot be taken up: why, on the screen it was pressed on, beside the
// button when the scan may still go on (`over` false) and in its place when it cannot.
function sayNoResume(text, over) {
  if (S.screenName === 'p3') {
    $('#p3CancelText').textContent = text;
    $('#p3CancelNote').hidden = false;
    if (over) $('#p3Resume').hidden = true;
  } else if (S.screenName === 'p3empty') {
    $('#p3eAdvice').textContent = text;
    if (over) $('#p3eResume').hidden = true;
  } else if (S.screenName === 'p2pulled') {
    setWords($('#p2pText'), text);
  } else {
    toast(text);
  }
}

// What the session recorded of its card: its size and fingerprint (resume_info's).
function sessionCardOf(r) { return { size: Number(r.device_bytes) || 0, fingerprint: typeof r.fingerprint === 'string' ? r.fingerprint : null }; }

// Whether the disk d may be the session's card, by its size: only the engine says whether it is.
function fitsSession(d, card) { return !!d && (!card.size || card.size === Number(d.size)); }

var RESUME_NEEDS_CARD = '没找到本次扫描的存储卡。请把它插回，再点「继续扫描」。';

// The one disk offered now that may be the session's card, by its size and fingerprint, none the engine
// refused; null when there is none, or more than one.
async function sessionCardNow(card) {
  var list;
  try { list = await invoke('list_devices'); } catch (e) { return null; }
  var disks = (list && list.disks) || [];
  forgetGoneRefused(disks);
  var alike = disks.filter(function (d) {
    return d && notOffered(d) === '' && !refusedCard(d) && fitsSession(d, card) &&
      (!card.fingerprint || typeof d.fingerprint !== 'string' || d.fingerprint === card.fingerprint);
  });
  return alike.length === 1 ? alike[0] : null;
}

// Answers whether the resume scene came up.
async function enterResume() {
  if (!S.session) { sayNoResume('找不到上次扫描的会话', true); return false; }
  var r;
  try {
    r = await invoke('resume_info', { session: S.session });
  } catch (e) {
    sayNoResume(errText(e), false);
    return false;
  }
  r = r || {};
  if (r.can_resume !== true) {
    sayNoResume(r.reason ? String(r.reason) : '这次没法接着扫，回上一步重新选卡', true);
    return false;
  }
  // The card chosen is not the session's: the one disk that may be is taken for the resume; without it,
  // the scene asks for the card, and 继续扫描 looks again.
  var card = sessionCardOf(r);
  if (!fitsSession(S.selected, card)) {
    var alike = await sessionCardNow(card);
    if (alike) chooseCard(alike);
  }
  var percent = Number(r.percent);
  if (!isFinite(percent)) percent = 0;
  var elapsed = Number(r.elapsed_sec);
  if (!isFinite(elapsed)) elapsed = 0;
  // The point shown is the one the engine goes on from: over a pulled card, or inside a broken file,
  // PhotoRec's position ran on past it. What the user has seen stays: the count and the pictures already
  // made, from the wall of the scan and from the results.
  var seenFiles = Math.max(S.lastFiles || 0, S.preview && S.preview.files ? S.preview.files.length : 0);
  var seenThumbs = {};
  (S.preview && S.preview.files || []).forEach(function (f) { if (f && f.thumb_path) seenThumbs[f.name] = f.thumb_path; });
  S.live.forEach(function (x) { if (x && x.thumb) seenThumbs[x.name] = x.thumb; });
  // Where reading stopped, which the shell gives beside the point the engine goes on from. A run stopped
  // before it noted any position reports 0 %, while the break point of the session stands.
  var stopped = Number(r.stopped_percent);
  S.resume = { session: S.session, percent: percent, elapsed: elapsed, files: 0,
    stopped: r.stopped_percent != null && isFinite(stopped) ? Math.max(stopped, percent) : percent, fromStart: r.from_start === true,
    card: card };
  S.scanning = false;
  S.scanState = 'stopped';
  paintScanState();
  S.preview = null;
  resetWall();
  var live = Array.isArray(r.live) ? r.live : [];
  var total = Number(r.total) || 0;
  S.lastFiles = S.liveTotal = Math.max(total || live.length, seenFiles);
  S.resume.files = S.lastFiles;
  var now = Date.now();
  S.live = live.filter(function (x) { return x && !x.passed_over; }).slice(-WALL_MAX).map(function (x) {
    var c = Object.assign({}, x);
    if (!c.thumb && seenThumbs[c.name]) c.thumb = seenThumbs[c.name];
    c.at = now;
    return c;
  });
  S.typeCounts = zeroCounts();
  live.forEach(countType);
  S.untyped = Math.max(0, S.lastFiles - live.length);
  resetWallBadges();
  showScreen('p2live', 2);
  paintWall();
  paintResumeScene(fitsSession(S.selected, card) ? resumeLine(S.resume) : RESUME_NEEDS_CARD);
  return true;
}

// Where a resume goes on from, when that is before where the scan stopped. Its very start is said as
// such: "从 0% 处" beside "停在 30%" reads as a second answer to where the scan got to.
function resumesFrom(percent) {
  var n = Math.round(percent);
  return n <= 0 ? '续扫会从头开始' : '续扫会从 ' + n + '% 处接着找';
}

// Where the resume goes on from, when that is not where the scan stopped: from the start (the last run
// had not begun to search the card, or had not yet noted where it was), or from a file the last run left
// unfinished before the stop.
function resumeLine(r) {
  if (r.fromStart) return '续扫会从头开始：上次还没开始逐个扇区地查找文件。';
  if (Math.round(r.percent) < Math.round(r.stopped))
    return resumesFrom(r.percent) + (Math.round(r.percent) <= 0 ? '：上次停下时还没记下扫到了哪里。' : '：那里有一个上次没扫完的文件。');
  return '可从上次停止处继续扫描。';
}

// The resume scene: where the scan stopped, how long it ran and what it found, and `line` under the
// title, which says where the resume goes on from when that is another point. Where it stopped is one
// figure: the title, the ring, what was read and what is left all say it, as the stop note did.
// Nothing runs until 继续扫描 is pressed.
function paintResumeScene(line) {
  var r = S.resume, at = r.stopped != null ? r.stopped : r.percent;
  var stopped = stopPercent(at);
  S.scanState = 'stopped';
  paintScanState();
  paintRing(stopped);
  $('#p2lTarget').textContent = '上次停在 ' + stopped + '%：' + (fitsSession(S.selected, r.card) ? scanCardName(S.selected) : '这张卡');
  $('#p2lCount').textContent = fmt(S.lastFiles);
  $('#p2lMeta').textContent = '上次扫了 ' + fmtClock(r.elapsed * 1000) + ' · 还剩约 ' + (100 - stopped) + '% 没扫';
  forgetSpeed();
  paintScanStats(at);
  setScanAction('resume');
  $('#p2lSub').textContent = line;
  setTip('');
}

// What a refused resume leaves the user to do, in words of this screen. The shell refuses a card that is
// no longer under the number the page holds: put back, a disk alike is looked for (findCard), and pressing
// 继续扫描 again offers it to the engine, which alone says whether it is the scanned card; two alike are
// asked about on the card-removed screen, which lists them. Answers { line, card }: the sentence for the
// scene and the card 继续扫描 is to offer next (or null: the one chosen), or null when the card-removed
// screen took over.
async function resumeRefusal(error) {
  // The shell's words send her to 「重新检测」 of the card screen; here, looking again is 「继续扫描」.
  if (error.indexOf(NOT_THE_CHOSEN_CARD) < 0) return { line: '没能接上断点：' + error.split('「重新检测」').join('「继续扫描」'), card: null };
  var found = await scannedCardNow();
  if (found && found.several) { offerCards(found.several); return null; }
  if (found && found.disk && found.disk.number !== S.selected.number)
    return { line: '插着一张和本次扫描的存储卡一样的卡。点「继续扫描」，先核对它是不是扫描的那张，是才接着扫。', card: found.disk };
  return { line: RESUME_NEEDS_CARD, card: null };
}

async function startResume() {
  if (!S.resume || scanScreen.start.pending) return;
  dropToast();
  // The engine said this card is not the scanned one: the cards that may be are offered instead.
  if (refusedCard(S.selected)) { await showOtherCard(); return; }
  if (!fitsSession(S.selected, S.resume.card)) {
    var resume = S.resume, alike = await sessionCardNow(resume.card);
    if (S.resume !== resume || S.scanning || S.screenName !== 'p2live') return;
    if (!alike) { paintResumeScene(RESUME_NEEDS_CARD); toast(RESUME_NEEDS_CARD); return; }
    chooseCard(alike);
  }
  forgetRecovery();
  setScanAction('stop');
  runStarts(S.resume.elapsed * 1000, S.resume.percent, { files: S.resume.files, again: S.resume.percent <= 0 }, true);
  // The scene showed where the last run stopped; this run reads from where it goes on from.
  S.progressPct = S.resume.percent;
  paintRing(S.resume.percent);
  paintScanStats(S.resume.percent);
  scanScreen.resumes = S.resume.session;
  refreshSteps();
  paintScanState();
  var gen = ++scanScreen.gen;
  paintScanTarget();
  paintSub();
  startTicker();
  startTips();
  var res = await invokeScanStart(gen, 'resume_scan', { device: devicePath(S.selected), session: S.resume.session,
    card: cardOf(S.selected) }, 'resume');
  if (res.stale) return;
  if ('error' in res) {
    var refusal = await resumeRefusal(res.error);
    // While the list was asked she may have gone on to another screen: the scene's words and the card
    // they offer are then for nothing she sees.
    if (refusal === null || gen !== scanScreen.gen || S.scanning || S.screenName !== 'p2live') return;
    if (refusal.card) chooseCard(refusal.card);
    paintResumeScene(refusal.line);
    toast(refusal.line);
    return;
  }
  await followStartedScan(gen, res);
}

async function reviewScan() {
  scanOver();
  paintWall();
  // A scan that can go on is shown as one to resume, never as over.
  if (!S.resume && S.session) {
    await probeResume();
    if (S.canResume === true && await enterResume()) return;
  }
  if (S.resume) {
    setScanAction('resume');
  } else {
    setScanAction('done');
    $('#p2lSub').textContent = '这次扫描已经结束，找到的文件都在「预览」里';
  }
  showScreen('p2live', 2);
}

async function goPreview() {
  if (!S.session) return;
  if (S.preview) {
    if (!S.preview.files || !S.preview.files.length) {
      paintP3Empty();
      showScreen('p3empty', 3);
    } else {
      renderPreview();
      paintP3Notes();
      showScreen('p3', 3);
    }
    return;
  }
  organizeWorking('');
  showScreen('p3loading', 3);
  await loadPreview();
}

function retryOrganize() {
  if (!S.session) { goP1(); return; }
  S.preview = null;
  organizeWorking('');
  showScreen('p3loading', 3);
  loadPreview();
}

function scanIncomplete() {
  var sc = (S.preview && S.preview.scan) || {};
  return (scanScreen.end.failed && scanScreen.end.session === S.session) || !!sc.cut_short;
}

// What the scan screen last showed of the current session's scan, when it showed it in this window: the
// files it counted.
function scanSeen() { return S.scanSeen && S.scanSeen.session === S.session ? S.scanSeen : null; }

// What the scan screen counted and the results do not list: files PhotoRec found and then threw away as
// broken, or that the organizing found empty. Counted against the session's raw results, before the
// duplicates and fragments that the results list as filtered out.
function foundButBroken() {
  var seen = scanSeen(), files = (S.preview && S.preview.files) || [];
  var broken = seen ? seen.count - files.length : 0;
  return broken > 0 ? { found: seen.count, broken: broken } : null;
}

// Where a stopped scan got to: the point a resume goes on from, when the shell has said it for this
// session, else where the engine says reading stopped. Not the furthest the ring showed: over a pulled
// card PhotoRec's position runs on, finding nothing.


function paintP3Empty() {
  var sc = (S.preview && S.preview.scan) || {};
  var early = sc.canceled === true;
  var failed = !early && scanIncomplete();
  var resumable = early ? S.canResume !== false : sc.cut_short === true && S.canResume === true;
  $('#p3eTitle').textContent = early ? '扫描已停止，尚未找到文件' : (failed ? '扫描没有正常完成' : '未找到可恢复的文件');
  var lost = foundButBroken();
  $('#p3eAdvice').textContent = lost ? '扫描时找到的 ' + fmt(lost.found) + ' 个文件都已经损坏，无法恢复。' : '';
  $('#p3eResume').hidden = !resumable;
  $('#p3eRescan').classList.toggle('secondary', resumable);
}

// Where a scan that stopped got to, in whole percents: a stopped scan has not read the whole card.
function stopPercent(v) { return Math.min(99, Math.max(0, Math.round(Number(v)))); }

// Where reading stopped, as the engine's report says; and where a resume would go on from, when the
// shell said so and it is another point (the start, or an unfinished file before the stop).
function stopPointText(v) {
  var n = Number(v);
  var at = S.resumeAt && S.resumeAt.session === S.session ? S.resumeAt : null;
  if (v == null || !isFinite(n)) return at && at.fromStart ? '扫描已停止，续扫会从头开始。' : '扫描已停止。';
  // A run stopped before it noted any position reports 0 %: where the session's break point lies, it read.
  var stopped = stopPercent(at ? Math.max(n, at.percent) : n);
  var text = '扫描在 ' + stopped + '% 处停止。';
  if (at && at.fromStart) return text + '续扫会从头开始。';
  if (at && Math.round(at.percent) < stopped) return text + resumesFrom(at.percent) + '。';
  return text;
}

function paintP3Notes() {
  var sc = (S.preview && S.preview.scan) || {};
  var row = $('#p3CancelNote');
  var cut = !sc.canceled && scanIncomplete() && sc.cancel_point_percent != null &&
    isFinite(Number(sc.cancel_point_percent)) && Number(sc.cancel_point_percent) < 100;
  if (sc.canceled === true) {
    var text;
    if (S.lowSpaceStop) text = '空间不足，已停止扫描。' + (S.canResume === false ? '' : '释放空间后可继续扫描。');
    else text = stopPointText(sc.cancel_point_percent);
    $('#p3CancelText').textContent = text;
    row.hidden = false;
    $('#p3Resume').hidden = S.canResume === false;
  } else if (cut) {
    // A card that was pulled and put back goes on from where reading stopped, as a stopped scan does.
    $('#p3CancelText').textContent = stopPointText(sc.cancel_point_percent);
    row.hidden = false;
    $('#p3Resume').hidden = !(sc.cut_short === true && S.canResume === true);
  } else {
    row.hidden = true;
  }
  var lost = foundButBroken();
  $('#p3CountText').textContent = lost ? '扫描时找到 ' + fmt(lost.found) + ' 个文件，其中 ' + fmt(lost.broken) +
    ' 个已经损坏、无法恢复，没有列在这里。' : '';
  $('#p3CountNote').hidden = !lost;
  var note = S.preview && S.preview.summary ? S.preview.summary.video_thumb_note : null;
  var show = S.tab === 'video' && typeof note === 'string' && note.trim() !== '';
  $('#p3ThumbText').textContent = show ? note : '';
  $('#p3ThumbNote').hidden = !show;
}

$('#p3lRetry').addEventListener('click', function () { organizeWorking(''); loadPreview(); });
$('#p3lBack').addEventListener('click', function () { goP1(); });
// A card the engine refused to resume on was chosen for the resume, not for a new scan: the card screen
// shows which card a new scan would read.
$('#p3eRescan').addEventListener('click', function () { if (refusedCard(S.selected)) goP1(); else startScan(); });
$('#p3eResume').addEventListener('click', function () { enterResume(); });
$('#p3eBack').addEventListener('click', function () { goP1(); });
$('#p3Resume').addEventListener('click', function () { enterResume(); });

/* ---------- step 3: preview and viewer ---------- */

function isOk(f) { return f.status === 'complete' || f.status === 'struct_complete'; }
function isBad(f) { return f.status === 'truncated' || f.status === 'damaged'; }

function sortingOut(report) {
  return { report: report, at: 0, visible: [], cleaned: [], byType: {}, confirmed: {}, possible: {}, sorted: {}, rels: new Set() };
}

// What the page keeps of each file of a report, in place of the object its reading made: only the fields
// the preview, the viewer and a recovery read, every record of one shape, and the values that repeat from
// file to file (type, extension, status, tier) held once each rather than once per file.
function fileRecord(f) {
  if (!f || typeof f !== 'object') f = {};
  return {
    name: f.name, rel: f.rel, type: oneOf(f.type), ext: oneOf(f.ext), size: f.size, width: f.width, height: f.height,
    status: oneOf(f.status), tier: oneOf(f.tier), thumb_source: oneOf(f.thumb_source), junk: f.junk, junk_reason: oneOf(f.junk_reason),
    duplicate_of: f.duplicate_of, thumb_path: f.thumb_path, full_path: f.full_path, full_is_thumb: f.full_is_thumb
  };
}

// Each file of a preview answer becomes its record as the answer is read, so the full objects of a large
// card are never all held at once.
function previewElement(key, element) { return key === 'files' ? fileRecord(element) : element; }

// The few values a field takes across a card, each kept once; a value past the first few hundred (a
// report made up of odd ones) is kept as it came rather than piling up here.
var oneOfKept = new Map();
function oneOf(v) {
  if (typeof v !== 'string') return v;
  var kept = oneOfKept.get(v);
  if (kept !== undefined) return kept;
  if (oneOfKept.size < 256) oneOfKept.set(v, v);
  return v;
}

function sortOut(ix, files) {
  var f = files[ix.at];
  if (isCleaned(f)) { ix.cleaned.push(f); return; }
  ix.visible.push(f);
  ix.rels.add(f.rel);
  var t = f.type;
  if (!ix.byType[t]) { ix.byType[t] = []; ix.confirmed[t] = []; ix.possible[t] = []; }
  ix.byType[t].push(f);
  (f.tier === 'confirmed' ? ix.confirmed : ix.possible)[t].push(f);
}

function filesOf(report) {
  if (previewScreen.files.report !== report) previewScreen.files = sortingOut(report);
  var ix = previewScreen.files, files = (report && report.files) || [];
  for (; ix.at < files.length; ix.at++) sortOut(ix, files);
  return ix;
}

// Sorts out a report that has just come in slices of a few milliseconds, each its own task, so that the
// organizing screen keeps drawing while a card of thousands of files is gone through. Answers whether the
// report is still the current one when it is done.
async function sortOutInSlices(report) {
  var files = report.files || [];
  if (previewScreen.files.report !== report) previewScreen.files = sortingOut(report);
  var ix = previewScreen.files;
  while (ix.at < files.length) {
    await nextTask();
    if (S.preview !== report || previewScreen.files !== ix) return false;
    var end = performance.now() + SLICE_MS;
    for (; ix.at < files.length && ((ix.at & 255) !== 255 || performance.now() < end); ix.at++) sortOut(ix, files);
  }
  return true;
}

function visibleFiles() { return filesOf(S.preview).visible; }
function filesByType(type) { return filesOf(S.preview).byType[type] || []; }

function cleanedTotal() {
  var sum = S.preview && S.preview.summary;
  if (sum && typeof sum.cleaned_total === 'number') return sum.cleaned_total;
  return visibleFiles().length;
}

function tierStats() {
  var t = S.preview && S.preview.summary && S.preview.summary.tiers;
  if (!t) return null;
  return { confirmed: Number(t.confirmed) || 0, possible: Number(t.possible) || 0 };
}

function visibleRels() { return new Set(filesOf(S.preview).rels); }
function pickedFiles() {
  var un = S.unpicked || new Set();
  return visibleFiles().filter(function (f) { return !un.has(f.rel); });
}
// Asked on every pick and every drawing of the pick bar: counted from the unticked files, which are few
// unless the user unticked everything.
function pickedCount() {
  var ix = filesOf(S.preview), off = 0;
  (S.unpicked || new Set()).forEach(function (r) { if (ix.rels.has(r)) off++; });
  return ix.visible.length - off;
}
function bytesOf(files) { return files.reduce(function (a, f) { return a + (Number(f.size) || 0); }, 0); }

function pickAll(on) {
  S.unpicked = on ? new Set() : visibleRels();
  renderPreview();
}

function togglePick(rel) {
  if (!S.unpicked) S.unpicked = new Set();
  if (S.unpicked.has(rel)) S.unpicked.delete(rel); else S.unpicked.add(rel);
}

function paintPickBar() {
  var n = pickedCount(), total = visibleFiles().length;
  $('#p3Total').textContent = '已选 ' + fmt(n) + ' 个文件';
  var btn = $('#p3PickAll');
  btn.textContent = (n >= total && total > 0) ? '取消全选' : '全选';
  btn.disabled = total === 0;
  $('#p3Recover').disabled = n === 0;
}

function cleanStats() {
  var c = (S.preview && S.preview.summary && S.preview.summary.cleaned_by_reason) || {};
  return { dup: Number(c.duplicate) || 0, frag: Number(c.fragment) || 0, junk: Number(c.junk) || 0 };
}

function renderCleanList() {
  var box = $('#p3CleanList');
  box.hidden = !S.cleanOpen;
  if (!S.cleanOpen) return;
  var list = filesOf(S.preview).cleaned;
  var cs = cleanStats();
  var html = '<div class="clean-head"><b>原始扫描结果里被清理掉的 ' + fmt(list.length) + ' 个文件</b><span>重复 ' +
    fmt(cs.dup) + ' · 无效碎片 ' + fmt(cs.frag) + ' · 系统文件 ' + fmt(cs.junk) + '</span></div>';
  if (!list.length) {
    html += '<div class="clean-item">这次没有需要清理的文件</div>';
  } else {
    html += list.map(function (f) {
      var why = cleanReason(f);
      var tip = why === 'junk' ? (f.junk_reason || '') : (why === 'dup' ? '与 ' + f.duplicate_of + ' 内容完全相同' : '视频结构不完整，播放器打不开');
      return '<div class="clean-item" title="' + esc(tip) + '"><span class="nm">' + esc(f.name) + '</span><span class="sz">' +
        esc(humanSize(f.size)) + '</span><span class="rz ' + why + '">' + CLEAN_LABEL[why] + '</span></div>';
    }).join('');
  }
  box.innerHTML = html;
}

function renderPreview() {
  var counts = {};
  TABS.forEach(function (t) { counts[t.key] = filesByType(t.key).length; });
  var shownTabs = TABS.filter(function (t) { return counts[t.key] > 0; });
  if (!counts[S.tab]) S.tab = shownTabs.length ? shownTabs[0].key : 'image';
  $('#p3Tabs').innerHTML = shownTabs.map(function (t) {
    return '<button type="button" class="tab' + (t.key === S.tab ? ' on' : '') + '" data-tab="' + t.key + '">' +
      t.label + ' ' + fmt(counts[t.key]) + '</button>';
  }).join('');
  var cs = cleanStats();
  $('#p3CleanText').textContent = '已筛除 ' + fmt(cs.dup + cs.frag + cs.junk) + ' 项';
  $('#p3CleanLabel').textContent = S.cleanOpen ? '收起筛除项' : '查看筛除项';
  renderCleanList();
  renderGrid();
  paintRecoverBar();
  paintPickBar();
}

$('#p3Tabs').addEventListener('click', function (ev) {
  var b = ev.target.closest('.tab');
  if (!b) return;
  S.tab = b.dataset.tab;
  S.shown = 60;
  renderPreview();
  paintP3Notes();
});

// The current tab's files, confirmed first, each tier in the report's order.
function sortedTab() {
  var ix = filesOf(S.preview), t = S.tab;
  if (!ix.sorted[t]) ix.sorted[t] = ix.byType[t] ? ix.confirmed[t].concat(ix.possible[t]) : [];
  return ix.sorted[t];
}

function cellHtml(f, idx, picked) {
  var on = picked.has(f.rel);
  var type = CAT_LABEL[f.type] ? f.type : null;
  var inner;
  if (f.thumb_path) {
    inner = pictureHtml(f.thumb_path);
  } else {
    var label = f.ext ? String(f.ext).toUpperCase() + ' 文件' : (type ? CAT_LABEL[type] : '文件');
    inner = '<div class="ph"><span class="ph-icon">' + iconSvg(CAT_ICON[type] || 'box', 28) + '</span><span class="ph-type">' +
      esc(label) + '</span><span class="ph-meta">' + esc(humanSize(f.size)) + ' · 无预览</span></div>';
  }
  return '<div class="photo-cell' + (isBad(f) ? ' damaged' : '') + (on ? '' : ' unpicked') + '" data-idx="' + idx + '">' + inner +
    '<span class="pick' + (on ? ' on' : '') + '" data-pick="' + esc(f.rel) + '" title="' + (on ? '取消勾选' : '勾上，一起恢复') + '"></span>' +
    (isBad(f) ? '<span class="veil"></span><span class="dtag">' + iconSvg('warn', 10) +
    (f.status === 'truncated' ? '只救回一半' : '可能损坏') + '</span>' : '') + '</div>';
}

// The grid is drawn in blocks of 60 cells, whole rows at each column count style.css uses (6, 10 or 12). A
// block's cells are built when the block comes within one view height of the view and dropped when it
// leaves that reach again, so the page holds the cells and pictures of about three views whether the card
// had 500 photos or 20,000; an empty block keeps its full height (style.css), so the scroll bar never
// jumps. Picks live in S.unpicked, not in the cells, so a rebuilt cell shows its pick as it was.
var GRID_BLOCK = 60;
var gridObserver = new IntersectionObserver(function (entries) {
  var near = [], far = [];
  entries.forEach(function (e) { (e.isIntersecting ? near : far).push(e.target); });
  dropBlocks(far);
  buildBlocks(near);
}, { root: $('#p3Grid'), rootMargin: '100% 0px' });

function sameFiles(a, b) {
  if (!a || a.length !== b.length) return false;
  for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function paintCellPick(cell, on) {
  if (cell.classList.contains('unpicked') !== on) return;
  var tick = cell.querySelector('.pick');
  tick.classList.toggle('on', on);
  tick.title = on ? '取消勾选' : '勾上，一起恢复';
  cell.classList.toggle('unpicked', !on);
}

function gridCells(list, from, to, picked) {
  var html = '';
  for (var i = from; i < to; i++) html += cellHtml(list[i], i, picked);
  return html;
}

// Every cell of the grid is a visible file, so a cell is picked unless it was unpicked: a block built
// while scrolling asks only about its own cells instead of collecting the picks of the whole card.
function gridPicks() {
  var un = S.unpicked || new Set();
  return { has: function (rel) { return !un.has(rel); } };
}

function buildBlocks(blocks, picked) {
  blocks.forEach(function (el) {
    var b = previewScreen.gridBlocks.get(el);
    if (!b || b.built) return;
    picked = picked || gridPicks();
    b.built = true;
    el.innerHTML = gridCells(previewScreen.gridList, b.from, b.to, picked);
    drawPictures(el);
  });
}

function dropBlocks(blocks) {
  blocks.forEach(function (el) {
    var b = previewScreen.gridBlocks.get(el);
    if (!b || !b.built) return;
    b.built = false;
    letGoPictures(el);
  });
}

// Appends the cells from..to to the blocks of one tier (or of the flat grid): the last block is filled up
// first, then new blocks follow, which are added to `fresh`.
function addCells(part, from, to, picked, fresh) {
  var last = part.lastElementChild;
  var b = last && previewScreen.gridBlocks.get(last);
  if (b && b.to - b.from < GRID_BLOCK && from < to) {
    var end = Math.min(to, b.from + GRID_BLOCK);
    if (b.built) {
      last.insertAdjacentHTML('beforeend', gridCells(previewScreen.gridList, b.to, end, picked));
      drawPictures(last);
    }
    b.to = end;
    last.style.setProperty('--cells', b.to - b.from);
    from = end;
  }
  for (; from < to; from += GRID_BLOCK) {
    var el = document.createElement('div');
    el.className = 'grid';
    var nb = { from: from, to: Math.min(to, from + GRID_BLOCK), built: false };
    el.style.setProperty('--cells', nb.to - nb.from);
    previewScreen.gridBlocks.set(el, nb);
    part.appendChild(el);
    gridObserver.observe(el);
    fresh.push(el);
  }
}

// Builds at once those of the new blocks that the observer would reach only after the next frame: those
// within one view height of the view. Blocks drawn before are the observer's, so a page added while
// scrolling costs the same on a card of 500 photos as on one of 20,000. The grid is usually drawn before
// its screen is shown, when it has no geometry yet: then the blocks of the first 120 cells, which cover
// the view and the next view height from the top.
function buildNearView(box, fresh, picked) {
  if (!fresh.length) return;
  var h = box.clientHeight;
  if (!h) {
    buildBlocks(fresh.filter(function (el) { return previewScreen.gridBlocks.get(el).from < 120; }), picked);
    return;
  }
  var view = box.getBoundingClientRect();
  buildBlocks(fresh.filter(function (el) {
    var r = el.getBoundingClientRect();
    return r.bottom >= view.top - h && r.top <= view.bottom + h;
  }), picked);
}

function forgetBlocks() {
  gridObserver.disconnect();
  previewScreen.gridBlocks.clear();
}

function renderGrid() {
  var box = $('#p3Grid');
  var list = sortedTab();
  previewScreen.gridList = list;
  var picked = gridPicks();
  if (!list.length) {
    forgetBlocks();
    box.innerHTML = '<div class="tier-empty">' + (visibleFiles().length ? '这个分类下暂时没有文件'
      : '清理掉重复、无效碎片和系统文件后，这次没有可恢复的文件（原始结果可在下方展开查看）') + '</div>';
    previewScreen.gridDrawn = { list: null, tiered: false, count: 0, nConf: 0 };
    paintPickBar();
    return;
  }
  var tiered = !!tierStats();
  var nConf = tiered ? filesOf(S.preview).confirmed[S.tab].length : list.length;
  var want = Math.min(S.shown, list.length);
  var d = previewScreen.gridDrawn;
  var from = 0;
  if (sameFiles(d.list, list) && d.tiered === tiered && d.count <= want) {
    box.querySelectorAll('.photo-cell').forEach(function (cell) { paintCellPick(cell, picked.has(list[cell.dataset.idx].rel)); });
    from = d.count;
  } else {
    forgetBlocks();
    letGoPictures(box);
    box.innerHTML = !tiered ? '' : [['confirmed', '确定可以恢复', 0, nConf], ['possible', '有可能恢复', nConf, list.length]]
      .filter(function (g) { return g[3] > g[2]; }).map(function (g) {
        return '<div class="tier-section"><div class="tier-head ' + g[0] + '"><span>' + g[1] + '</span><b class="n">' +
          fmt(g[3] - g[2]) + '</b><span>个</span></div></div>';
      }).join('');
  }
  previewScreen.gridDrawn = { list: list, tiered: tiered, count: from, nConf: nConf };
  growGrid(want, picked);
  growNearEnd();
  paintPickBar();
}

// Adds the cells up to position want of the list the grid was drawn for, each to its tier.
function growGrid(want, picked) {
  var d = previewScreen.gridDrawn, box = $('#p3Grid');
  var parts = d.tiered ? box.children : [box];
  var split = Math.max(d.count, Math.min(d.nConf, want));
  var fresh = [];
  addCells(parts[0], d.count, split, picked, fresh);
  addCells(parts[parts.length - 1], split, want, picked, fresh);
  buildNearView(box, fresh, picked);
  d.count = want;
}

$('#p3Grid').addEventListener('click', function (ev) {
  var cell = ev.target.closest('.photo-cell');
  if (!cell) return;
  var idx = Number(cell.dataset.idx);
  var f = previewScreen.gridList[idx];
  if (!f) return;
  var tick = ev.target.closest('.pick');
  if (tick) {
    togglePick(f.rel);
    paintCellPick(cell, !S.unpicked.has(f.rel));
    paintPickBar();
    paintRecoverBar();
    return;
  }
  openViewer(previewScreen.gridList, idx);
});

// A further page comes when the view nears the grid's end, by scrolling or because the grid does not
// fill its box: in a large window the first page is a few rows with nothing to scroll, and the rest of
// the card could not be reached. A page changes neither the tab's files nor the picks: its cells are
// added to what is drawn, without going through all the card's files again.
function growNearEnd() {
  var g = $('#p3Grid');
  if (!g.clientHeight) return;  // not on screen: no geometry to go by
  while (S.shown < previewScreen.gridList.length && g.scrollTop + g.clientHeight >= g.scrollHeight - 200) {
    S.shown += 60;
    growGrid(Math.min(S.shown, previewScreen.gridList.length), gridPicks());
  }
}
$('#p3Grid').addEventListener('scroll', growNearEnd);
// Shown, or the window made larger.
new ResizeObserver(growNearEnd).observe($('#p3Grid'));

$('#p3CleanToggle').addEventListener('click', function () {
  S.cleanOpen = !S.cleanOpen;
  $('#p3CleanLabel').textContent = S.cleanOpen ? '收起筛除项' : '查看筛除项';
  renderCleanList();
});

$('#p3PickAll').addEventListener('click', function () {
  var n = pickedCount(), total = visibleFiles().length;
  pickAll(!(n >= total && total > 0));
});

function paintRecoverBar() {
  var n = pickedCount();
  $('#p3RecoverCount').textContent = n ? '已选 ' + fmt(n) + ' 个文件' : '请选择要恢复的文件';
  paintRecoverDest();
  $('#p3Recover').textContent = '恢复所选文件';
}

function paintRecoverDest() {
  paintRunDest();
  var el = $('#p3DestPath');
  if (!S.dest) { el.textContent = '尚未选择保存位置'; el.removeAttribute('title'); return; }
  var dest = String(S.dest);
  var pieces = dest.split('/').filter(Boolean);
  el.textContent = pieces.length <= 3 ? dest : '/' + pieces[0] + '/…/' + pieces[pieces.length - 1];
  el.title = dest;
}

$('#p3DestCopy').addEventListener('click', function () {
  var t = S.dest == null ? '' : String(S.dest).trim();
  if (!t) return;
  toast(copyText(t) ? '路径已复制' : '未能复制路径，请重试。');
});
$('#p3Recover').addEventListener('click', function () { goRecover(); });

var viewer = { list: [], idx: 0 };

function openViewer(list, idx) {
  viewer.list = list;
  viewer.idx = idx;
  paintViewer();
  showOverlay('preview');
}

function pvPlaceholder(icon, size, title, sub) {
  return '<div class="pv-ph">' + iconSvg(icon, size) + '<div class="pv-ph-title">' + esc(title) + '</div><div class="pv-ph-sub">' +
    esc(sub) + '</div></div>';
}

var CAPTION = { struct_complete: '结构完整', truncated: '文件不完整', damaged: '无法预览', fragment: '文件不完整', empty: '空文件（0 字节）' };

function paintViewer() {
  var f = viewer.list[viewer.idx];
  if (!f) return;
  var note = $('#pvNote');
  note.hidden = true;
  note.textContent = '';
  var ext = f.ext ? String(f.ext).toUpperCase() : '文件';
  var photo = $('#pvPhoto');
  var noteText = '';
  if (f.type === 'image' && f.full_path) {
    photo.innerHTML = '<img alt="" src="' + esc(fileSrc(String(f.full_path))) + '">';
    if (f.full_is_thumb === true) noteText = '当前显示预览图。';
  } else if (f.type === 'image') {
    photo.innerHTML = S.preview && S.preview.indexed ? pvPlaceholder('images', 40, '这张图还没有预览图', '恢复之后原图才能打开')
      : pvPlaceholder('images', 40, '无法预览', '恢复后可自行打开确认');
  } else if (f.type === 'video' && f.thumb_path && f.thumb_source === 'shell') {
    photo.innerHTML = '<img alt="" src="' + esc(fileSrc(String(f.thumb_path))) + '">';
    noteText = '系统预览图，可能不完整；完整内容以恢复后的文件为准';
  } else if (f.type === 'video') {
    photo.innerHTML = pvPlaceholder('film', 44, '暂无视频预览', ext + ' · ' + humanSize(f.size));
    if (f.status === 'truncated' || f.status === 'fragment' || f.status === 'damaged') noteText = '视频可能无法完整播放。';
  } else {
    photo.innerHTML = pvPlaceholder(CAT_ICON[f.type] || 'box', 44, '此格式暂不支持预览', ext + ' · ' + humanSize(f.size));
  }
  if (noteText) { note.textContent = noteText; note.hidden = false; }
  var cap = $('#pvCaption');
  var ok = isOk(f);
  cap.classList.toggle('ok', ok);
  cap.classList.toggle('warn', !ok);
  $('#pvCaptionIcon').innerHTML = iconSvg(ok ? 'check' : 'warn', 14);
  var text;
  if (f.status === 'complete') text = '完整' + (Number(f.width) ? '，' + f.width + '×' + f.height : '');
  else text = CAPTION[f.status] || '尚未验证能否打开';
  $('#pvCaptionText').textContent = text;
  hydrateIcons(document);
}

function viewerStep(d) {
  var i = viewer.idx + d;
  if (i < 0 || i >= viewer.list.length) return;
  viewer.idx = i;
  paintViewer();
}
$('#pvPrev').addEventListener('click', function () { viewerStep(-1); });
$('#pvNext').addEventListener('click', function () { viewerStep(1); });
$('#pvClose').addEventListener('click', function () { hideOverlays(); });
document.addEventListener('keydown', function (ev) {
  var ov = activeOverlay();
  if (!ov || ov.dataset.overlay !== 'preview') return;
  if (ev.key === 'ArrowLeft') viewerStep(-1);
  else if (ev.key === 'ArrowRight') viewerStep(1);
});

/* ---------- step 4: recovery ---------- */

// The running recovery's progress, and the time the last one took.
var recovery = { total: 0, done: 0, bytes: 0, byteTotal: 0, startedAt: 0, lastAt: 0, lastSec: null, timer: null, lastName: '',
  running: false, ever: false, event: null };

function fmtSec(s) { return s < 60 ? s + ' 秒' : Math.floor(s / 60) + ' 分 ' + (s % 60) + ' 秒'; }
function fmtMin(sec) { return sec < 60 ? sec + ' 秒' : Math.floor(sec / 60) + ' 分钟'; }
function expSec() { return Math.max(0, Math.round((Date.now() - recovery.startedAt) / 1000)); }

async function checkBeforeRecover() {
  var rels = pickedFiles().map(function (f) { return f.rel; });
  if (!rels.length) { toast('还没勾选要恢复的文件'); return null; }
  if (!S.dest) {
    paintRecoverDest();
    if (!S.dest) { toast('没找到可以保存的位置，点「更改」自己选一个'); return null; }
  }
  var r;
  try {
    r = await invoke('check_recover', { session: S.session, dest: S.dest, files: rels });
  } catch (e) {
    // An unplugged save disk holds the scan's results: another place would not bring them back.
    if (saveDiskGone(errText(e))) showProblem({ title: '保存位置的盘不见了', body: errText(e), mainText: '重试', onMain: goRecover, secondText: '关闭' });
    else showProblem({ title: '现在没法恢复', body: errText(e), mainText: '换个位置', onMain: changeDestThenContinue, secondText: '关闭' });
    return null;
  }
  if (r && r.ok === true) return r;
  var kind = (r && r.kind) || 'target';
  var message = r && r.message != null ? plainWords(r.message) : '';
  if (kind === 'card') {
    message = cardWords(message);
    showProblem({ title: '请插回本次扫描的存储卡。', body: message, mainText: '重试', onMain: goRecover, secondText: '关闭' });
  } else if (kind === 'organize') {
    showProblem({ title: '扫描结果尚未整理完成。', body: '', mainText: '重试整理', onMain: retryOrganize, secondText: '关闭' });
  } else {
    showProblem({ title: '现在没法恢复', body: message, mainText: '换个位置', onMain: changeDestThenContinue, secondText: '关闭' });
  }
  return null;
}

// The shell's words for a session whose save disk was unplugged (not cleaned: plugging it back helps).
function saveDiskGone(t) { return String(t).indexOf('所在的盘不见了') >= 0 || String(t).indexOf('保存扫描结果的盘不见了') >= 0; }

async function goRecover() {
  if (!S.session || S.exportBusy) return;
  if (await checkBeforeRecover()) await recoverNow();
}

async function goExport() {
  if (S.actualDest) { showScreen('p5done', 4); return; }
  if (await checkBeforeRecover()) await recoverNow();
}

async function recoverNow() {
  if (!S.session || !S.dest) return;
  showScreen('p5run', 4);
  await runExport();
}

function keptSentence() { return '勾选的文件都还保留着，'; }

// Trying again after a refused recovery: the same check as 恢复所选文件 first, so that what stands in the
// way now is shown with its own reason, not the one of the last attempt.
function retryRecover() { return goRecover(); }

// The engine's words as she reads them: without the mark its failure line begins with, and without the
// system's numbers.
function engineWords(t) { return plainWords(t).replace(/^\s*✗\s*/, '').trim(); }

// The engine opens its reason for a card it could not open with a line of its own words ("读不到源设备
// （卡插着吗？）：" and the card as the programs name it, "扫描时的那张卡（现在不在电脑上）" once it is out);
// the next line says the same plainly, and only that one is shown.
function cardWords(t) {
  var lines = String(t).split('\n');
  return lines.length > 1 && lines[0].indexOf(EXPORT_SAYS.cardUnreadable + '（') === 0 ? lines.slice(1).join('\n').trim() : String(t);
}

// The engine's own reason for a refusal before the first file: the shell passes it on with its class;
// without one, the engine's error stream.
function refusalReason(res) {
  if (res.message != null && String(res.message).trim()) return engineWords(res.message);
  return engineWords(res.stderr == null ? '' : res.stderr);
}

// The shell's own words when it could not start the engine for a recovery: the one sign of a missing or
// broken engine. The engine's refusals end in the system's number as well, "(os error 2)" for a card
// pulled while the recovery was being prepared among them.
var ENGINE_NOT_STARTED = '启动导出失败：';

// The card refused before the first file, with the engine's reason: another card (`other`), one not as
// the scan found it (its reason says the way on), two cards alike, or none at all. Putting the right card
// back and trying again is the way on.
function cardRefused(reason, other) {
  reason = cardWords(reason);
  var changed = saysNotAsScanned(reason);
  var said = other && !changed ? '卡上的内容和扫描时对不上，一个文件也没有从它读出来。' : (reason ? reason + '\n\n' : '');
  exportFailed({ title: changed ? CHANGED_CARD_TITLE : other ? OTHER_CARD_TITLE : '请插回本次扫描的存储卡。',
    body: said + keptSentence() + (other || changed ? '插回扫描的那张卡，再点「重试」即可。' : '插回后点「重试」即可。'),
    mainText: '重试', onMain: retryRecover, secondText: '返回选卡', onSecond: function () { goP1(); } });
}

async function runExport() {
  if (!S.session || !S.dest || S.exportBusy) return;
  var picked = pickedFiles();
  var rels = picked.map(function (f) { return f.rel; });
  if (!rels.length) { toast('还没勾选要恢复的文件'); return; }
  S.exportBusy = true;
  startExpUi(bytesOf(picked));
  var res;
  try {
    res = await invoke('export_files', { session: S.session, dest: S.dest, files: rels });
  } catch (e) {
    S.exportBusy = false;
    stopExpUi();
    // The shell's or the engine's own words say why (a cleaned session, a card gone, the engine not
    // starting); only a missing engine gets a hint on top.
    var t = engineWords(rawErrText(e));
    if (saveDiskGone(t)) {
      exportFailed({ title: '保存位置的盘不见了', body: t, mainText: '重试', onMain: retryRecover, secondText: '关闭' });
    } else if (t.indexOf(EXPORT_SAYS.cardUnreadable) >= 0) {
      cardRefused(t, false);
    } else {
      exportFailed({ title: '恢复未能启动', body: (t.indexOf(ENGINE_NOT_STARTED) === 0 ? '恢复组件无法启动，请重新安装软件。\n' : '') + t,
        mainText: '重试', onMain: retryRecover, secondText: '关闭' });
    }
    return;
  }
  S.exportBusy = false;
  res = res || {};
  // The shell times the engine's run: a page kept busy would otherwise count its own delay.
  recovery.lastSec = typeof res.elapsed_ms === 'number' && res.elapsed_ms >= 0 ? res.elapsed_ms / 1000 : expSec();
  stopExpUi();
  var failed = Array.isArray(res.failed) ? res.failed : [];
  var details = Array.isArray(res.failed_detail) ? res.failed_detail : [];
  var ok = Number(res.ok) || 0;
  var stderr = res.stderr == null ? '' : String(res.stderr);
  var backToCards = function () { goP1(); };
  var reason = refusalReason(res);
  var kind = typeof res.kind === 'string' ? res.kind : '';
  // A card alike but not the scanned one is named as such: nothing of it was read.
  var otherCard = reason.indexOf(OTHER_CARD_TITLE) >= 0 || stderr.indexOf(OTHER_CARD_TITLE) >= 0;
  if (kind === 'card' && (res.code === EXIT.refused || res.code === EXIT.failed) && ok === 0 && failed.length === 0) {
    cardRefused(reason, otherCard);
  } else if (res.code === EXIT.ok) {
    finishExport(res.ok, [], res.actual_dest, res);
  } else if (res.code === EXIT.failed) {
    var changed = details.some(function (d) {
      var r = d && d.reason ? String(d.reason) : '';
      return EXPORT_SAYS.contentChanged.some(function (k) { return r.indexOf(k) >= 0; });
    });
    var cardGone = stderr.indexOf(EXPORT_SAYS.cardUnreadable) >= 0 ||
      details.some(function (d) { return d && d.reason && String(d.reason).indexOf(EXPORT_SAYS.cardUnreadable) >= 0; });
    if (ok === 0 && cardGone) {
      cardRefused(reason, otherCard);
    } else if (ok === 0 && failed.length === 0) {
      unfinishedDialog(reason);
    } else if (ok === 0 && changed) {
      exportFailed({ title: '文件内容与扫描时不一致，未能恢复', body: '插回本次扫描的存储卡，点「重试」即可；' + '勾选的文件都还保留着。',
        mainText: '重试', onMain: retryRecover, secondText: '返回选卡', onSecond: backToCards });
    } else {
      finishExport(res.ok, failed, res.actual_dest, res);
    }
  } else if (res.code === EXIT.refused) {
    if (stderr.indexOf(EXPORT_SAYS.otherCard) >= 0) {
      cardRefused(reason, otherCard);
    } else if (stderr.indexOf(EXPORT_SAYS.linkInPlace) >= 0) {
      // The place was swapped for a link after it was chosen: nothing to do with the card.
      exportFailed({ title: '保存位置被换成了链接', body: '选好保存位置之后，它或它上面的某个文件夹被换成了指向别处的链接，为了不把文件写到别的地方，一个文件也没有写。' +
        keptSentence() + '请重新选择保存位置。', mainText: '选择文件夹', onMain: changeDestThenContinue, secondText: '关闭' });
    } else if (kind && kind !== 'card' && reason && reason.indexOf('原来那张卡') < 0) {
      // A place refused for a reason of its own (a network place, a disk that cannot be told apart, …).
      exportFailed({ title: '现在没法恢复', body: reason, mainText: '选择文件夹', onMain: changeDestThenContinue, secondText: '关闭' });
    } else {
      exportFailed({ title: '不能存回这张卡', body: reason || '请选择存储卡以外的位置。', mainText: '选择文件夹', onMain: changeDestThenContinue, secondText: '关闭' });
    }
  } else if (res.code === EXIT.noSpace) {
    exportFailed({ title: '这个位置放不下', body: reason || '保存位置空间不足。请换一个空间足够的位置。', mainText: '选择文件夹', onMain: changeDestThenContinue, secondText: '关闭' });
  } else {
    unfinishedDialog(reason);
  }
}

function unfinishedDialog(reason) {
  exportFailed({ title: '恢复未完成', body: (reason ? reason + '\n\n' : '') + '如果反复失败，请在「关于」页导出问题日志后联系客服。',
    mainText: '重试', onMain: retryRecover, secondText: '关闭' });
}

// A recovery that did not reach its result: the recovery screen stops saying "正在恢复" and keeps the
// way to try again on itself, since the dialog on top of it can be closed, and "选择文件夹" only
// changes the place.
function exportFailed(problem) {
  paintRunState(false);
  showProblem(problem);
}

function paintRunState(running) {
  var icon = $('#p5rIcon');
  icon.className = 'circle56' + (running ? '' : ' warn');
  icon.innerHTML = running ? '<span class="spin">' + iconSvg('refresh', 24) + '</span>' : iconSvg('warn', 24);
  $('#p5rTitle').textContent = running ? '正在恢复' : '恢复没有完成';
  $('#p5rText').textContent = running ? '恢复完成前，请保持存储卡连接' : '勾选的文件都还保留着，可以重新恢复。';
  $('#p5rActs').hidden = running;
  paintRunDest();
}

function paintRunDest() {
  var el = $('#p5rDest');
  el.hidden = $('#p5rActs').hidden;
  el.textContent = S.dest ? '保存到：' + S.dest : '尚未选择保存位置';
}

$('#p5rAgain').addEventListener('click', function () { goRecover(); });
$('#p5rBack').addEventListener('click', function () { goPreview(); });

// The picks cannot change while an export runs, so their size is taken once here: summing thousands
// of files on every progress event kept the page busy long after the engine had finished.
function startExpUi(byteTotal) {
  paintRunState(true);
  exportPainter.cancel();
  recovery.event = null;
  recovery.total = 0; recovery.done = 0; recovery.bytes = 0;
  recovery.byteTotal = byteTotal;
  recovery.startedAt = recovery.lastAt = Date.now();
  recovery.lastName = '';
  recovery.running = true;
  recovery.ever = true;
  $('#p5Prog').hidden = false;
  $('#p5ProgText').textContent = '正在准备恢复';
  $('#p5ProgPct').textContent = '—';
  $('#p5ProgSub').textContent = '';
  $('#p5ProgTime').textContent = '';
  $('#p5ProgBar').style.width = '0%';
  $('#p5ProgBarWrap').classList.add('indet');
  $('#p5ProgBarWrap').classList.remove('stall');
  if (recovery.timer) clearInterval(recovery.timer);
  recovery.timer = setInterval(tickExpUi, 500);
}

function stopExpUi() {
  exportPainter.cancel();
  recovery.event = null;
  recovery.running = false;
  if (recovery.timer) clearInterval(recovery.timer);
  recovery.timer = null;
  $('#p5Prog').hidden = true;
  $('#p5ProgBarWrap').classList.remove('indet', 'stall');
}

function tickExpUi() {
  if (!recovery.running) return;
  var elapsed = expSec();
  var idle = Math.round((Date.now() - recovery.lastAt) / 1000);
  if (idle >= 5 && recovery.done < recovery.total) {
    $('#p5ProgBarWrap').classList.add('stall');
    if (recovery.lastName) $('#p5ProgSub').textContent = '正在恢复 ' + recovery.lastName;
  }
  var line = '已用时 ' + fmtSec(elapsed);
  if (recovery.done >= 3 && recovery.total > recovery.done && elapsed >= 5) {
    var est = Math.round(elapsed / recovery.done * (recovery.total - recovery.done));
    if (est >= 1) line += ' · 大约还剩 ' + fmtSec(est);
  }
  setText($('#p5ProgTime'), line);
}

function onExportProgress(p) {
  if (!recovery.running || !p) return;
  if (typeof p.total === 'number' && p.total > 0) recovery.total = p.total;
  if (typeof p.done === 'number') recovery.done = p.done;
  if (typeof p.bytes === 'number') recovery.bytes = p.bytes;
  recovery.lastAt = Date.now();
  if (p.name) recovery.lastName = String(p.name);
  recovery.event = p;
  exportPainter.request();
}

// The newest progress, at most twice a second: a card of small photos reports hundreds of files a second.
var exportPainter = throttledPaint(500, function () {
  var p = recovery.event;
  if (!recovery.running || !p) return;
  var wrap = $('#p5ProgBarWrap');
  wrap.classList.remove('indet', 'stall');
  var total = recovery.total, byteTotal = recovery.byteTotal;
  var sub = $('#p5ProgSub');
  if (total > 0) {
    var byBytes = byteTotal > 0 && recovery.bytes > 0;
    var pct = byBytes ? Math.floor(recovery.bytes / byteTotal * 100) : Math.floor(recovery.done / total * 100);
    pct = recovery.done >= total ? 100 : Math.min(99, Math.max(0, pct));
    var bar = $('#p5ProgBar');
    if (bar.style.width !== pct + '%') bar.style.width = pct + '%';
    setText($('#p5ProgPct'), pct + '%');
    setText($('#p5ProgText'), '正在写出 ' + recovery.done + ' / ' + total + ' 个文件' +
      (byBytes ? ' · ' + humanSize(recovery.bytes) + ' / ' + humanSize(byteTotal) : ''));
    if (recovery.done >= total) {
      setText(sub, '');
    } else if (p.name) {
      var fs = Number(p.file_size) || 0;
      setText(sub, '正在恢复 ' + p.name + (fs > 0 ? ' · ' + humanSize(Number(p.file_bytes) || 0) + ' / ' + humanSize(fs) : ''));
    }
  } else {
    setText($('#p5ProgPct'), '—');
    setText($('#p5ProgText'), '正在恢复…已写出 ' + recovery.done + ' 个文件');
    if (p.name) setText(sub, '正在恢复 ' + p.name);
  }
});

function finishExport(okCount, failed, actualDest, res) {
  res = res || {};
  if (actualDest) S.actualDest = String(actualDest);
  var okN = Number(okCount);
  var ok = isFinite(okN) ? Math.max(0, Math.floor(okN)) : 0;
  var failedN = failed ? failed.length : 0;
  var total = ok + failedN;
  // Copies the scan left, recovered intact but not read back from the card: never counted as checked.
  var copied = (Array.isArray(res.copied) ? res.copied : []).slice(0, ok);
  var readBack = ok - copied.length;
  var allPassed = failedN === 0 && ok > 0 && copied.length === 0;
  var body = $('#p5dBody');
  body.classList.toggle('partial', !allPassed);
  var icon = $('#p5dIcon');
  icon.className = 'circle72 ' + (allPassed ? 'ok' : 'warn');
  icon.innerHTML = iconSvg(allPassed ? 'check' : 'warn', 30);
  var title;
  if (ok === 0 && failedN > 0) title = '未能恢复所选文件';
  else if (failedN > 0) title = '已恢复 ' + fmt(ok) + ' 个文件，' + fmt(failedN) + ' 个未恢复';
  else title = '已恢复 ' + fmt(ok) + ' 个文件';
  $('#p5dTitle').textContent = title;
  var sub = $('#p5dSub');
  sub.hidden = !(ok === 0 && failedN > 0);
  sub.textContent = sub.hidden ? '' : '0 个恢复成功，' + fmt(failedN) + ' 个未恢复';
  var path = $('#p5dPath');
  if (ok === 0) {
    $('#p5dOpen').hidden = true;
    path.hidden = true;
    path.textContent = '';
  } else {
    $('#p5dOpen').hidden = false;
    var where = S.actualDest || S.dest || '';
    path.textContent = '已保存到：' + where;
    path.hidden = !where;
  }
  paintRenamed(ok > 0 && Array.isArray(res.renamed) ? res.renamed : []);
  $('#p5dSize').textContent = Number(res.bytes) > 0 ? humanSize(res.bytes) : '—';
  // A recovery of a few small files is over within a second: it took time, just not a whole second.
  var secs = recovery.lastSec != null ? recovery.lastSec : (recovery.ever ? expSec() : null);
  $('#p5dTime').textContent = secs == null ? '—' : (secs < 1 ? '不到 1 秒' : fmtMin(Math.round(secs)));
  $('#p5dOkRate').textContent = total === 0 ? '—' : (allPassed ? '全部通过' : fmt(readBack) + '/' + fmt(total));
  paintChecked(readBack, copied);
  var details = Array.isArray(res.failed_detail) ? res.failed_detail : [];
  S.lastFailRels = details.map(function (d) { return d && d.rel ? String(d.rel) : ''; }).filter(Boolean);
  if (failedN > 0) {
    var rows = details.length ? details.map(function (d) {
      var reason = d && d.reason ? plainWords(String(d.reason).split('——')[0]).trim() : '';
      return '<div class="fail-row"><b>' + esc(d && d.name) + '</b>' + (reason ? '：' + esc(reason) : '') + '</div>';
    }) : failed.map(function (n) { return '<div class="fail-row"><b>' + esc(n) + '</b></div>'; });
    $('#p5dFails').innerHTML = rows.join('');
    $('#p5dFails').hidden = true;
    $('#p5dFailWrap').hidden = false;
    $('#p5dFailToggle').textContent = '查看失败项';
    $('#p5dRetry').hidden = S.lastFailRels.length !== failedN;
  } else {
    $('#p5dFailWrap').hidden = true;
    $('#p5dRetry').hidden = true;
  }
  if (res.record) refreshRecordBadge().catch(function () {});
  // With nothing recovered there is nothing to say "recovered" about.
  else if (res.record_error) toast(ok > 0 ? '文件已恢复，恢复记录未能保存。' : '恢复记录未能保存。');
  showScreen('p5done', 4);
}

// Files whose names the folder already held when they were written, from an earlier recovery most often:
// those are kept, and these took numbered names beside them, which she would otherwise take for copies.
function paintRenamed(renamed) {
  var el = $('#p5dRenamed');
  var first = renamed[0] && renamed[0].name ? String(renamed[0].name) : '';
  el.hidden = renamed.length === 0;
  el.textContent = el.hidden ? '' : fmt(renamed.length) + ' 个文件在文件夹里已有同名的文件，存成了加编号的名字' +
    (first ? '（如 ' + first + '）' : '') + '，已有的文件没有被覆盖。';
}

// What "校验" proved: the files read back from the card and matching, and apart from them the copies the
// scan left (a file the card holds in pieces, or a scan never organized), which nothing could read back.
function paintChecked(readBack, copied) {
  var line = function (el, icon, text) {
    el.hidden = !text;
    el.innerHTML = text ? iconSvg(icon, 14) + '<span>' + esc(text) + '</span>' : '';
  };
  line($('#p5dReadBack'), 'check', readBack > 0 ? fmt(readBack) + ' 个文件已从卡上读回核对' : '');
  line($('#p5dCopies'), 'warn', copied.length ? fmt(copied.length) + ' 个文件：这些是扫描时留下的副本，没能从卡上重新读回核对' : '');
  var list = $('#p5dCopyList');
  list.innerHTML = copied.map(function (c) {
    return '<div class="fail-row"><b>' + esc(c && c.name) + '</b></div>';
  }).join('');
  list.hidden = true;
  var toggle = $('#p5dCopyToggle');
  toggle.hidden = copied.length === 0;
  toggle.textContent = '查看是哪些';
  $('#p5dCheck').hidden = readBack <= 0 && copied.length === 0;
}
$('#p5dCopyToggle').addEventListener('click', function () {
  var list = $('#p5dCopyList');
  list.hidden = !list.hidden;
  $('#p5dCopyToggle').textContent = list.hidden ? '查看是哪些' : '收起';
});

// Without a program that shows folders the files are still there: the user gets the path to take along.
$('#p5dOpen').addEventListener('click', async function () {
  var path = S.actualDest || S.dest;
  try {
    await invoke('open_path', { path: path });
  } catch (e) {
    showProblem({ title: '打不开文件夹', body: errText(e) + '\n文件在：' + path, mainText: '复制路径',
      onMain: function () { toast(copyText(path) ? '路径已复制' : '未能复制路径，请重试。'); }, secondText: '关闭' });
  }
});
$('#p5dFailToggle').addEventListener('click', function () {
  var list = $('#p5dFails');
  list.hidden = !list.hidden;
  $('#p5dFailToggle').textContent = list.hidden ? '查看失败项' : '收起失败项';
});
$('#p5dRetry').addEventListener('click', function () { retryFailedExport(); });

function retryFailedExport() {
  if (!S.lastFailRels.length) return;
  var failed = new Set(S.lastFailRels);
  S.unpicked = new Set(((S.preview && S.preview.files) || []).filter(function (f) { return !failed.has(f.rel); })
    .map(function (f) { return f.rel; }));
  S.shown = 60;
  goPreview();
}

// The user leaves the recovery's result: the next task starts on the brand page with nothing chosen.
function endTask() {
  scanOver();
  hideOverlays();
  S.selected = null;
  S.pickedByUser = false;
  S.missingCard = null;
  S.destParent = null;
  S.preview = null;
  S.session = null;
  S.dest = null;
  S.actualDest = null;
  resetWall();
  S.lastFiles = 0;
  S.scanAction = 'start';
  showScreen('p0', 0);
}
$('#p5dFinish').addEventListener('click', endTask);

/* ---------- export history ---------- */

// The history, and the disks in when its diagnostics were opened (null until then).
var recordsScreen = { records: { path: '', items: [], total: 0 }, disks: null };

async function refreshRecordBadge() {
  var r = await invoke('list_export_records');
  recordsScreen.records = r || { path: '', items: [], total: 0 };
  paintRecordBadge();
}

function paintRecordBadge() {
  var n = (recordsScreen.records.items || []).length;
  var c = $('#recordsCount');
  c.hidden = n === 0;
  c.textContent = n > 99 ? '99+' : String(n);
  $('#recordsBtn').title = '恢复记录';
  $('#p0Records').hidden = n === 0;
}

async function openRecords() {
  S.beforeRecords = { name: S.screenName || 'p0', step: S.stepIdx || 0 };
  var list = $('#recList');
  list.textContent = '';
  list.hidden = true;
  $('#recEmpty').hidden = true;
  $('#recCount').textContent = '';
  $('#recDiagBox').hidden = true;
  showScreen('records', 0);
  recordsScreen.disks = null;
  var failure = null;
  try {
    recordsScreen.records = (await invoke('list_export_records')) || { path: '', items: [], total: 0 };
  } catch (e) {
    failure = '记录读不出来：' + errText(e);
    toast(failure);
  }
  // An unreadable history is not an empty one: the list says so, and the badge keeps what it knew.
  if (failure) { renderRecords({ path: recordsScreen.records.path, items: [], total: 0 }, failure); return; }
  paintRecordBadge();
  renderRecords(recordsScreen.records, null);
  if (list.classList.contains('show-diag')) await readDiagDisks();
}

function renderRecords(recs, failure) {
  var items = recs.items || [];
  // Lines of the history that are no record are not listed, and she is told so.
  var problems = Array.isArray(recs.problems) ? recs.problems : [];
  var count = items.length ? '共 ' + items.length + ' 条' : '';
  if (problems.length) count += (count ? '；' : '') + '有记录读不懂，没有列出（' + problems[0] + (problems.length > 1 ? ' 等' : '') + '）';
  $('#recCount').textContent = count;
  $('#recEmptyTitle').textContent = failure ? '恢复记录读不出来' : '暂无恢复记录';
  $('#recEmptyWhy').textContent = failure || '';
  $('#recEmptyWhy').hidden = !failure;
  $('#recEmpty').hidden = items.length > 0;
  var list = $('#recList');
  list.hidden = items.length === 0;
  list.innerHTML = items.map(recRowHtml).join('');
  var diagOn = list.classList.contains('show-diag');
  $('#recDiagBox').textContent = '记录文件：' + (recs.path || '');
  $('#recDiagBox').hidden = !(recs.path && diagOn);
}

function recRowHtml(r) {
  r = r || {};
  var seq = r.seq == null ? '-' : String(r.seq);
  var flags = '';
  if (r.repeat_of) flags += '<span class="rec-flag">重新导出</span>';
  if (Number(r.files_failed)) flags += '<span class="rec-flag warn">' + fmt(r.files_failed) + ' 个没恢复成功</span>';
  // Nothing failed, yet not every file was read back from the card: copies the scan left are among them.
  else if (r.verified === false) flags += '<span class="rec-flag warn">有文件没能从卡上读回核对</span>';
  var src = r.source || {};
  // What the recovery wrote; the files that failed have their own flag.
  var meta = [fmt(Number(r.files_ok) || 0) + ' 个文件'];
  if (Number(r.bytes)) meta.push(humanSize(r.bytes));
  if (Number(src.device_bytes)) meta.push(humanSize(src.device_bytes) + ' 的卡');
  var diagHtml = [];
  var card = recordCard(src, r.session_id);
  if (card !== null) diagHtml.push(card.indexOf('/dev/') === 0 ? '<span class="dev-name">' + esc(card) + '</span>' : esc(card));
  if (r.manifest) diagHtml.push(esc('记录源 ' + r.manifest));
  var dest = r.dest_dir == null ? '' : String(r.dest_dir);
  return '<div class="rec-row"><span class="rec-seq" title="第 ' + esc(seq) + ' 次恢复">' + esc(seq) + '</span>' +
    '<div class="rec-main"><div class="rec-top"><span class="rec-time">' + esc(fmtWhen(r.exported_at)) + '</span>' + flags + '</div>' +
    '<div class="rec-path" title="' + esc(dest) + '">' + esc(midPath(dest, 22)) + '</div>' +
    '<div class="rec-meta">' + esc(meta.join(' · ')) + (diagHtml.length ? '<span class="rec-diag"> · ' + diagHtml.join(' · ') + '</span>' : '') +
    '</div></div><div class="rec-actions"><button type="button" class="btn secondary" data-act="open" data-path="' + esc(dest) +
    '">打开文件夹</button><button type="button" class="btn ghost" data-act="copy" data-path="' + esc(dest) + '">复制路径</button></div></div>';
}

// The recovered card as she knows it now: the /dev name of the disk in that is the card the record names,
// whatever number it has (a card put back has another one than at the scan), or of each disk alike when
// several are; the number itself is the programs' own. Null while the disks in are not known.
function recordCard(src, sessionId) {
  if (typeof src.disk_number !== 'number' || !recordsScreen.disks) return null;
  var want = { number: src.disk_number, size: src.device_bytes, fingerprint: src.fingerprint };
  // A disk the engine refused for the record's session is not its card, however alike.
  var found = findCard(want, recordsScreen.disks.filter(function (x) { return x && devName(x) && !refusedFor(sessionId, x); }));
  if (found.disk) return devName(found.disk);
  if (found.several) return found.several.map(devName).join(' 或 ');
  return '卡现在不在电脑上';
}

function fmtWhen(stamp) {
  var t = stamp == null ? '' : String(stamp);
  var m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(t);
  if (!m) return t === '' ? '时间未知' : t;
  var y = Number(m[1]), mo = Number(m[2]), d = Number(m[3]);
  var time = m[4] + ':' + m[5];
  var day = new Date(y, mo - 1, d);
  var now = new Date();
  var today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  var yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (day.getTime() === today.getTime()) return '今天 ' + time;
  if (day.getTime() === yesterday.getTime()) return '昨天 ' + time;
  var md = mo + ' 月 ' + d + ' 日 ' + time;
  return y === now.getFullYear() ? md : m[1] + ' 年 ' + md;
}

function midPath(p, keep) {
  keep = keep || 20;
  var s = Array.from(p == null ? '' : String(p));
  if (s.length <= 2 * keep + 1) return s.join('');
  var head = s.slice(0, keep).join(''), tail = s.slice(-keep).join('');
  var cut = Math.max(head.lastIndexOf('\\'), head.lastIndexOf('/'));
  if (cut > 3) head = head.slice(0, cut);
  var first = tail.search(/[\\/]/);
  if (first >= 0) tail = tail.slice(first);
  return head + '…' + tail;
}

$('#recordsBtn').addEventListener('click', function () { openRecords(); });
$('#recBack').addEventListener('click', function () {
  var b = S.beforeRecords || { name: 'p0', step: 0 };
  showScreen(b.name || 'p0', b.step || 0);
});
$('#recDiag').addEventListener('click', async function () {
  var list = $('#recList');
  var on = list.classList.toggle('show-diag');
  $('#recDiagBox').hidden = !(on && recordsScreen.records.path);
  $('#recDiag').textContent = on ? '收起诊断信息' : '诊断信息';
  if (on) await readDiagDisks();
});

// The disks in now, for the diagnostics' card names; the rows are drawn again with them.
async function readDiagDisks() {
  var devices;
  try { devices = await invoke('list_devices'); } catch (e) { devices = null; }
  recordsScreen.disks = devices && Array.isArray(devices.disks) ? devices.disks : null;
  var list = $('#recList');
  if (S.screenName === 'records' && !list.hidden) list.innerHTML = (recordsScreen.records.items || []).map(recRowHtml).join('');
}
$('#recList').addEventListener('click', async function (ev) {
  var b = ev.target.closest('[data-act]');
  if (!b) return;
  var path = b.dataset.path || '';
  if (b.dataset.act === 'copy') { toast(copyText(path) ? '路径已复制' : '未能复制路径，请重试。'); return; }
  try {
    var c = await invoke('path_check', { path: path });
    if (!c || !c.exists) { toast('找不到保存文件夹。若位于移动硬盘，请先连接设备。'); return; }
    await invoke('open_path', { path: path });
  } catch (e) {
    toast('打不开这个文件夹：' + errText(e));
  }
});

/* ---------- go ---------- */

document.addEventListener('DOMContentLoaded', function () {
  hydrateIcons(document);
  boot();
});
