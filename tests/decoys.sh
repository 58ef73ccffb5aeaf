#!/bin/sh
# Runs a command beside other people's cards: decoys of the sizes the tests' own cards have, with photos
# of their own on them, some mounted, and one that comes and goes all the while. A test that picks its
# card by size or by place in the list, rather than by the loop device it attached, reads a decoy and
# fails (or passes by luck); one that lists every disk meets one that went between two looks.
#
#   tests/loop_lock.sh tests/decoys.sh <test program> [arguments...]
#   LUMIVOR_DECOYS=1 ctest --test-dir build -R <tests>   (loop_lock.sh then runs each test through here)
#   tests/decoys.sh --make   (makes the images only, outside the lock)
#
# Root only. The decoys are attached only while the command runs, under the machine-wide loop lock the
# caller holds, and detached after it whatever it did: no other run that takes the lock sees them. The
# images are made once (sparse) and kept in $LUMIVOR_DECOYS_DIR (default /var/tmp/lumivor-decoys).
set -u

dir=${LUMIVOR_DECOYS_DIR:-/var/tmp/lumivor-decoys}
if [ "$#" -eq 0 ]; then
  echo "usage: $0 <command> [arguments...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "decoys.sh: needs root to attach loop devices" >&2
  exit 2
fi

# FAT32 in one MBR partition at sector 4096 (a layout none of the tests' cards has, so that no decoy is
# alike a test's card) with photos written and some deleted; or, for the mounted ones, ext4 over the
# whole image with its photos in it.
make_image() {  # <name> <size> partitioned|mounted <seed>
  img="$dir/$1.img"
  [ -s "$img" ] && return 0
  work=$(mktemp -d) || exit 1
  (
    set -e
    cd "$work"
    for i in 1 2 3; do
      convert -seed "$(( $4 * 10 + i ))" -size 480x320 plasma:fractal -quality 85 "DSC_$4$i.JPG"
    done
    truncate -s "$2" new.img
    if [ "$3" = mounted ]; then
      # ext4, which every kernel here mounts, with the photos in it.
      mkdir photos && mv DSC_*.JPG photos/
      mkfs.ext4 -q -L DECOY -d photos new.img
      mv new.img "$img"
      exit 0
    fi
    echo "start=4096, type=c" | sfdisk -q new.img
    sectors=$(( $(stat -c %s new.img) / 512 - 4096 ))
    mkfs.vfat -F 32 -n DECOY --offset 4096 new.img $(( sectors / 2 )) >/dev/null
    at="new.img@@$(( 4096 * 512 ))"
    for f in DSC_*.JPG; do mcopy -i "$at" "$f" "::$f"; done
    mdel -i "$at" "::DSC_$4""1.JPG" "::DSC_$4""2.JPG"
    mv new.img "$img"
  )
  made=$?
  rm -rf "$work"
  [ "$made" -eq 0 ] || { echo "decoys.sh: cannot make $img" >&2; exit 1; }
}

mkdir -p "$dir" || exit 1
# The sizes of the tests' and benches' cards, save disks and other disks (tests/shell, tests/helper,
# tests/window, bench).
for spec in "m40 40M mounted 1" "m64 64M mounted 2" "m256 256M mounted 3" "m16g 16G mounted 4" \
            "p64 64M partitioned 5" "p80 80M partitioned 6" "p250 250M partitioned 7" \
            "p256 256M partitioned 8" "p2g 2G partitioned 13" "p8g 8G partitioned 9" \
            "p16g 16G partitioned 10" "c64 64M partitioned 11" "c16g 16G partitioned 12" \
            "x1 48M partitioned 14" "x2 96M partitioned 15" "x3 128M partitioned 16" "x4 512M partitioned 17" \
            "x5 1G partitioned 18" "x6 4G partitioned 19"; do
  # shellcheck disable=SC2086
  make_image $spec
done

[ "$1" = --make ] && exit 0

attached=""
mounts=""
cycler=""
cleanup() {
  if [ -n "$cycler" ]; then
    kill "$cycler" 2>/dev/null
    wait "$cycler" 2>/dev/null
  fi
  for m in $mounts; do umount "$m" 2>/dev/null || umount --lazy "$m" 2>/dev/null; done
  for d in $attached; do losetup -d "$d" 2>/dev/null; done
  # The one that comes and goes may have been in when it was stopped.
  for img in "$dir/c64.img" "$dir/c16g.img"; do
    for d in $(losetup -j "$img" -O NAME -n 2>/dev/null); do losetup -d "$d" 2>/dev/null; done
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# With the extra ones (x*), the card list is longer than the window shows: a test's card may sit below.
for name in p64 m40 p80 m64 p250 p256 m256 p2g p8g p16g m16g x1 x2 x3 x4 x5 x6; do
  dev=$(losetup --find --show --read-only "$dir/$name.img") || exit 1
  attached="$attached $dev"
  case $name in
    m*)
      mkdir -p "$dir/mnt-$name"
      mount -o ro "$dev" "$dir/mnt-$name" || exit 1
      mounts="$dir/mnt-$name $mounts"
      ;;
  esac
done

# Comes for a second and a half, goes for a second and a half, by turns a card of 64 MiB and one of
# 16 GiB, until the command ends.
(
  trap 'exit 0' TERM
  while :; do
    for name in c64 c16g; do
      dev=$(losetup --find --show --read-only "$dir/$name.img") || exit 1
      sleep 1.5
      losetup -d "$dev"
      sleep 1.5
    done
  done
) &
cycler=$!

echo "decoys.sh: decoys attached:$attached (and one coming and going)" >&2
"$@"
rc=$?
exit "$rc"
