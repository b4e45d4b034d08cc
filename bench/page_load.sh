#!/bin/sh
# The setup page's load time in chromium against the real program (see
# page_load.js), inside the browser tests' network namespace.
# Usage: bench/page_load.sh [BUILD_DIR]   (default build; LOADS=N for N loads)
set -eu
cd "$(dirname "$0")/.."
dir="${1:-build}"
exec tests/browser/netns.sh node bench/page_load.js --bin "$PWD/$dir/bin"
