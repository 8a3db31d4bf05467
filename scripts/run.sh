#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program (a build without the test hooks).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
exec build/release/app/velmor-app "$@"
