#!/usr/bin/env bash
# Installs everything, builds, and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec "${TORVANE_BUILD_DIR:-build}/torvane" "$@"
