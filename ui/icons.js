// Line icons on a 24x24 grid, drawn in the current text colour. `saveFolder` is the one icon with
// colours of its own.
var ICON_PATHS = {
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.5 2"/>',
  shield: '<path d="M12 3l7 3v5.5c0 4.4-3 8-7 9.5-4-1.5-7-5.1-7-9.5V6z"/><path d="M12 3v18"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  x: '<path d="M6 6l12 12M18 6L6 18"/>',
  'chevron-down': '<path d="M6 9l6 6 6-6"/>',
  'chevron-left': '<path d="M15 6l-6 6 6 6"/>',
  'chevron-right': '<path d="M9 6l6 6-6 6"/>',
  warn: '<path d="M12 3.5L2.5 20h19z"/><path d="M12 10v4.5"/><circle cx="12" cy="17.3" r="1" fill="currentColor" stroke="none"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v6"/><circle cx="12" cy="7.8" r="1" fill="currentColor" stroke="none"/>',
  sd: '<path d="M8 2.5h9.5a1.5 1.5 0 0 1 1.5 1.5v16a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 5 20V5.5z"/>' +
    '<path d="M10 3v3M13 3v3M16 3v3"/>' +
    '<text x="12" y="17" text-anchor="middle" font-size="7" font-weight="700" font-family="sans-serif" fill="currentColor" stroke="none">SD</text>',
  usb: '<path d="M12 21V5"/><path d="M9.5 6.5L12 3l2.5 3.5"/><path d="M12 16l-4.5-3V10.5"/><circle cx="7.5" cy="9.3" r="1.3"/>' +
    '<path d="M12 13.5l4.5-2.5V9"/><path d="M15.3 7.5h2.4v2.4h-2.4z"/><circle cx="12" cy="19.5" r="1.5" fill="currentColor"/>',
  hdd: '<rect x="3" y="5" width="18" height="14" rx="3"/><path d="M3 13.5h18"/><circle cx="17" cy="16.3" r="1" fill="currentColor" stroke="none"/>',
  chosen: '<circle cx="12" cy="12" r="10" fill="currentColor" stroke="none"/><path d="M7.5 12.3l3 3 6-6" stroke="#fff"/>',
  saveFolder: '<path d="M2.5 6.5A1.5 1.5 0 0 1 4 5h5l2 2.2h9A1.5 1.5 0 0 1 21.5 8.7V18a1.5 1.5 0 0 1-1.5 1.5H4A1.5 1.5 0 0 1 2.5 18z" fill="#eda622" stroke="none"/>' +
    '<path d="M2.5 10A1.5 1.5 0 0 1 4 8.5h16a1.5 1.5 0 0 1 1.5 1.5v8A1.5 1.5 0 0 1 20 19.5H4A1.5 1.5 0 0 1 2.5 18z" fill="#ffcf55" stroke="none"/>',
  images: '<rect x="6.5" y="3.5" width="14" height="12" rx="2"/><path d="M3.5 7.5v10.5a2 2 0 0 0 2 2H17"/>' +
    '<path d="M6.5 13l3.5-3.5 3 3 2-2 5.5 5"/><circle cx="16" cy="7.5" r="1.2"/>',
  film: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M7 4v16M17 4v16M3 8h4M3 12h4M3 16h4M17 8h4M17 12h4M17 16h4"/>',
  file: '<path d="M14 3H6.5A1.5 1.5 0 0 0 5 4.5v15A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V8z"/><path d="M14 3v5h5"/><path d="M8.5 13h7M8.5 16.5h7"/>',
  box: '<path d="M12 2.8l8.5 4.6v9.2L12 21.2l-8.5-4.6V7.4z"/><path d="M3.5 7.4L12 12l8.5-4.6M12 12v9.2"/>',
  search: '<circle cx="10.5" cy="10.5" r="6.5"/><path d="M15.5 15.5L21 21"/>',
  refresh: '<path d="M20 12a8 8 0 1 1-2.4-5.7"/><path d="M20 4v4.5h-4.5"/>',
  copy: '<rect x="8.5" y="8.5" width="12" height="12" rx="2"/><path d="M15.5 5.5v-1a1.5 1.5 0 0 0-1.5-1.5H5A1.5 1.5 0 0 0 3.5 4.5V14A1.5 1.5 0 0 0 5 15.5h1"/>'
};

function iconSvg(name, size) {
  var n = Number(size);
  if (!n || isNaN(n)) n = 16;
  var inner = Object.prototype.hasOwnProperty.call(ICON_PATHS, name) ? ICON_PATHS[name] : '';
  return '<svg width="' + n + '" height="' + n + '" viewBox="0 0 24 24" fill="none" stroke="currentColor"' +
    ' stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" style="display:block;flex:0 0 auto"' +
    ' aria-hidden="true">' + inner + '</svg>';
}

function hydrateIcons(root) {
  var scope = root || document;
  var els = scope.querySelectorAll('[data-icon]');
  for (var i = 0; i < els.length; i++) {
    var el = els[i];
    if (el.dataset.hydrated === '1') continue;
    var size = el.hasAttribute('data-size') ? Number(el.getAttribute('data-size')) : 16;
    el.innerHTML = iconSvg(el.getAttribute('data-icon'), size);
    el.dataset.hydrated = '1';
  }
}

document.addEventListener('DOMContentLoaded', function () { hydrateIcons(document); });
