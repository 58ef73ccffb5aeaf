// Made-up shell answers for the page's tests: device lists, plans, preview reports, history records.
import fs from 'node:fs';

const GiB = 1024 ** 3;

// The engine's own words for a disk alike that is not as the scan found it (another card, or hers
// written since), naming `device`.
export function notAsScanned(device) {
  const header = fs.readFileSync(new URL('../../engine/card/scannedcard.h', import.meta.url), 'utf8');
  const pieces = /kNotAsScanned =\s*((?:"[^"]*"\s*)+);/.exec(header)[1];
  return [...pieces.matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('').replace('{}', device);
}

export function disk(number, over = {}) {
  return {
    number, size: 32 * GiB, vendor: 'SanDisk', model: 'SD Card Reader', bus_type: 'USB', is_removable: true,
    is_system: false, smart: null, sector_size: 512, dev: '/dev/sd' + 'abcdefghijklmnop'[number],
    fingerprint: (0x1a2b3c00 + number).toString(16), in_use: null,
    partitions: [{ index: 1, fs: 'vfat', label: 'CANON', letter: 'G', start_lba: 2048, sectors: 1000, mount_point: '/media/u/CANON' }], ...over
  };
}

export const SYSTEM_DISK = disk(0, { size: 512 * GiB, vendor: 'Samsung', model: 'SSD 980', bus_type: 'NVMe', is_removable: false,
  is_system: true, smart: 'ok', dev: '/dev/nvme0n1', partitions: [{ fs: 'ext4', label: '', letter: 'C', mount_point: '/' }] });

export function devices(...disks) {
  return { tool: 'salvor', kind: 'device-list', generated_at: '2026-11-12T10:00:00', elevated: true, disks, volumes: [] };
}

export function plan(over = {}) {
  return { target: '/home/u/Lumivor恢复/本次恢复', volume: 'D:', free: 66787040870, total: 500 * GiB, estimate: 32 * GiB,
    tight: false, disk: 0, min_free: 536870912, work: '/home/u/Lumivor恢复/.lvwork', volume_label: 'D:', volume_root: '/home',
    parent: null, ...over };
}

export const SESSION = '/home/u/Lumivor恢复/.lvwork/20261112-100000-1a2b3c4d';

// n files: mostly photos with thumbnails, some videos and documents, a few damaged, a few filtered out.
export function previewReport(n = 150, over = {}) {
  const files = [];
  for (let i = 0; i < n; i++) {
    const kind = i % 10 < 7 ? 'image' : (i % 10 < 9 ? 'video' : 'doc');
    const ext = { image: 'jpg', video: 'mp4', doc: 'pdf' }[kind];
    const name = `f${String(1000 + i).padStart(7, '0')}.${ext}`;
    const status = i % 17 === 5 ? 'truncated' : (i % 23 === 7 ? 'damaged' : 'complete');
    const hasThumb = kind === 'image' || (kind === 'video' && i % 3 === 0);
    const junk = i % 41 === 40;
    const dup = !junk && i % 37 === 36 ? 'f0001000.jpg' : null;
    files.push({
      name, rel: `recovered.1/${name}`, type: kind, ext, size: 1024 * (200 + i * 37), width: kind === 'image' ? 4000 : 0,
      height: kind === 'image' ? 3000 : 0, status, status_text: '', decoded: true, thumb: hasThumb ? `thumbs/${name}.jpg` : null,
      thumb_source: hasThumb ? (kind === 'image' ? 'image' : 'shell') : null, junk, junk_reason: junk ? 'macOS 系统元数据' : '',
      duplicate_of: dup, tier: junk || dup ? null : (status === 'complete' && (hasThumb || kind === 'image') ? 'confirmed' : 'possible'),
      detail: '', thumb_path: hasThumb ? `${SESSION}/thumbs-live/thumb${i % 8}.jpg` : null,
      full_path: hasThumb ? `${SESSION}/thumbs/thumb${i % 8}.jpg` : '', full_is_thumb: hasThumb
    });
  }
  const visible = files.filter((f) => !f.junk && !f.duplicate_of && f.status !== 'fragment');
  return {
    indexed: true, session: SESSION, source_dir: SESSION, files,
    summary: {
      cleaned_total: visible.length,
      cleaned_by_reason: { duplicate: files.filter((f) => f.duplicate_of).length, fragment: 0, junk: files.filter((f) => f.junk).length },
      tiers: { confirmed: visible.filter((f) => f.tier === 'confirmed').length, possible: visible.filter((f) => f.tier !== 'confirmed').length },
      video_thumb_note: null
    },
    organize: { ok: true, legacy: false, phase: 'done', products_left: 0, unknown: 0, card_problem: false },
    scan: { canceled: false, cancel_point_percent: null, total_files: n },
    ...over
  };
}

export function liveRecord(seq, over = {}) {
  const type = ['image', 'image', 'video', 'doc', 'other'][seq % 5];
  const ext = { image: 'jpg', video: 'mov', doc: 'docx', other: '7z' }[type];
  return { seq, name: `f${seq}.${ext}`, size: 1024 * 1024 + seq * 999, type, ext,
    thumb: type === 'image' ? `${SESSION}/thumbs-live/thumb${seq % 8}.jpg` : null, source: type === 'image' ? 'image' : null,
    total: seq + 1, ...over };
}

export function record(seq, over = {}) {
  return {
    v: 1, id: `20261112-100000-${String(seq).padStart(4, '0')}`, seq, exported_at: '2026-11-12T09:30:12',
    dest_dir: `/home/u/Lumivor恢复/本次恢复 (${seq})`, files_ok: 120, files_failed: 0, verified: true, bytes: 734003200,
    repeat_of: null, manifest: `/home/u/Lumivor恢复/本次恢复 (${seq})/export-manifest.json`, session_id: '20261112-100000-1a2b3c4d',
    failed_names: [], source: { device_bytes: 32 * GiB, disk_number: 1, fingerprint: '1a2b3c4d', session_created_at: '' }, ...over
  };
}

export function records(n) {
  const items = [];
  for (let i = n; i >= 1 && items.length < 500; i--) items.push(record(i));
  return { path: '/home/u/.local/share/Lumivor恢复/export-records.jsonl', dir: '/home/u/.local/share/Lumivor恢复', exists: n > 0, total: n, items };
}
