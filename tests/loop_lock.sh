#!/bin/sh
# Runs a test program that attaches loop devices while holding a machine-wide lock: attaching or
# detaching one renumbers the disk table under every other such test, including those of another build
# tree on this machine. Listing the tests needs no lock.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
exec flock /tmp/lumivor-loop-device.lock "$@"
