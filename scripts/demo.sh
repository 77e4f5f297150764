#!/usr/bin/env bash
# Sets up (packages, build), creates the demo host and runs the main job on it.
# The host lives in ${QVN_DEMO_HOST:-build/demo-host}; each run starts it afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export QVN_HOST="${QVN_DEMO_HOST:-$PWD/build/demo-host}"
qvnhost=build/bin/qvnhost
rm -rf "$QVN_HOST"
"$qvnhost" init --programs build/bin
"$qvnhost" fact set ComputerName QVNDEMO
"$qvnhost" drive add C: --folder "$QVN_HOST/drives/C" --type fixed --fs NTFS --label System
"$qvnhost" drive add D: --folder "$QVN_HOST/drives/D" --type fixed --fs NTFS --label Backup
"$qvnhost" reg set 'HKLM\Software\Quorvane' Destination multi_sz 'D:'
"$qvnhost" reg set 'HKLM\Software\Quorvane' Source multi_sz 'C'
"$qvnhost" reg set 'HKLM\Software\Quorvane' Frequency dword 3

echo
echo "== the demo host"
"$qvnhost" show
echo
echo "== its settings key"
"$qvnhost" reg list 'HKLM\Software\Quorvane'
echo
echo "The backup run is not built yet; this host is where it will run."
