#!/usr/bin/env bash
# Installs everything, builds with warnings as errors, and runs every test suite (core, page script,
# interface, end to end under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DTORVANE_WERROR=ON
cd "${TORVANE_BUILD_DIR:-build}"
ctest --output-on-failure -j"$(nproc)"
