#!/bin/bash
# Installs the build tree into a fresh prefix and checks what a Linux desktop reads from it: every file in
# its place, the menu entry valid, and the polkit action naming the installed engine helper, without a display:
# the only program that runs as root.
# usage: install_check.sh <build dir> <relative path of every file the install must hold>...
set -u
build=$1; shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; failed=1; }
failed=0

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; echo "FAIL: cmake --install"; exit 1; }
rm -f "$prefix.log"

for rel in "$@"; do
  [ -f "$prefix/$rel" ] || fail "missing $rel"
  case "$rel" in
    bin/*|libexec/*) [ -x "$prefix/$rel" ] || fail "not executable: $rel" ;;
    *.png)
      size=${rel#share/icons/hicolor/}; size=${size%%x*}
      [ "$(file -b "$prefix/$rel" | grep -o "$size x $size")" = "$size x $size" ] || fail "$rel is not ${size}x${size}: $(file -b "$prefix/$rel")" ;;
  esac
done

desktop=$prefix/share/applications/lumivor-recovery.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
# Utility and System are both main categories, which the validator only hints about.
! grep -E "(error|warning):" <<<"$out" || fail "desktop-file-validate warns: $out"
grep -qx 'Name\[zh_CN\]=Lumivor恢复' "$desktop" || fail "desktop entry lacks its Chinese name"
grep -qx 'Categories=Utility;System;' "$desktop" || fail "desktop entry categories"
grep -qx "Exec=$prefix/bin/lumivor-recovery" "$desktop" || fail "desktop entry Exec is not the installed shell"

policy=$prefix/share/polkit-1/actions/com.lumivor.recovery.policy
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" || fail "policy does not follow polkit's DTD"
[ "$(xmllint --xpath 'count(//action)' "$policy")" = 1 ] || fail "policy has more than the engine helper's action"
field() { xmllint --xpath "string(//action[@id='com.lumivor.recovery.engine-helper']/$1)" "$policy" 2>/dev/null; }
for f in "annotate[@key='org.freedesktop.policykit.exec.path']|$prefix/libexec/lumivor-recovery/lumivor-engine-helper" \
         "annotate[@key='org.freedesktop.policykit.exec.allow_gui']|" \
         "defaults/allow_active|auth_admin_keep" "defaults/allow_inactive|auth_admin" "defaults/allow_any|auth_admin"; do
  got=$(field "${f%%|*}")
  [ "$got" = "${f#*|}" ] || fail "policy ${f%%|*} is '$got', not '${f#*|}'"
done

# Installed, the shell runs on its built-in defaults (the engine beside it) when no config.json is about.
if [ ! -e "$prefix/config.json" ] && [ ! -e "$(dirname "$prefix")/config.json" ]; then
  out=$(XDG_DATA_HOME="$prefix/data" "$prefix/bin/lumivor-invoke" </dev/null 2>&1)
  grep -qx '{"exit":0}' <<<"$out" || fail "installed lumivor-invoke: $out"
  grep -q ' 配置=(内置默认)' "$prefix"/data/Lumivor恢复/logs/app-*.log || fail "installed shell did not start on its defaults"
fi

[ $failed = 0 ] && echo "install into $prefix holds $# files, entry and action valid"
exit $failed
