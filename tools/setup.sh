#!/usr/bin/env bash
# Installs the Debian packages in packages.txt and builds everything into build/.
# Run as root: the packages need it, and so do the tests that attach card images as loop devices.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "tools/setup.sh: 请以 root 身份运行（安装软件包需要）" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
grep -v '^\s*#' packages.txt | grep -v '^\s*$' | xargs apt-get install -y -q
# Debian's nodejs comes without npm; Node installs from elsewhere usually bring their own.
command -v npm >/dev/null || apt-get install -y -q npm
(cd tests/ui && npm ci --no-audit --no-fund)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVOR_WERROR=ON
cmake --build build -j"$(nproc)"
