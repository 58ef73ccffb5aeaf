#!/bin/sh
# Runs a test program that attaches loop devices while holding a machine-wide lock: attaching or
# detaching one renumbers the disk table under every other such test, including those of another build
# tree on this machine. Listing the tests needs no lock. With LUMIVOR_DECOYS set, the program runs
# beside decoy cards (decoys.sh), attached and detached inside the lock. The program does not inherit the
# lock's descriptor (-o): a daemon it leaves behind, such as a FUSE mount's, would hold the lock for
# every later test. It is told the lock is held (LUMIVOR_LOOP_LOCKED), so that it does not wait for it
# again.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
export LUMIVOR_LOOP_LOCKED=1
if [ -n "${LUMIVOR_DECOYS:-}" ]; then
  exec flock -o /tmp/lumivor-loop-device.lock "$(dirname "$0")/decoys.sh" "$@"
fi
exec flock -o /tmp/lumivor-loop-device.lock "$@"
