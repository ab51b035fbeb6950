#!/usr/bin/env bash
# Remakes docs/images/probe-report.png: cpe-probe's HTML report of the virtual scanner in its
# default settings, as Chromium shows it. A documentation step, not a test (the tests check the
# page's structure): it needs Debian's chromium, which it installs when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v chromium >/dev/null; then
  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends chromium
fi
cmake --preset default >/dev/null
cmake --build --preset default --target cpe-probe cpe_source_manager cpe_virtual_scanner

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# An empty home: the scanner's default settings and the manager's default source.
HOME=$work VIRTUAL_SCANNER_SETTINGS=$work/none.ini build/tools/cpe-probe --html "$work/report.html" >/dev/null
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1000,760 \
  --screenshot="$work/shot.png" "file://$work/report.html" 2>/dev/null
cp "$work/shot.png" docs/images/probe-report.png
echo "docs/images/probe-report.png"
