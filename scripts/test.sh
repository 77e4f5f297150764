#!/usr/bin/env bash
# Sets up (packages, build) and runs all tests: unit and integration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --preset default --output-on-failure "$@"
