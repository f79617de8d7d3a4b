#!/usr/bin/env bash
# Verifies the systemd user units of the daily check with systemd-analyze: syntax, known
# keys, the timer's service, and that the command exists (pointed at the built program).
#   check_units.sh BUILD_DIR SOURCE_DIR
# Exit 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail
build="$1"
source="$2"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cp "$build/packaging/systemd/certrefresh-check.service" "$source/packaging/systemd/certrefresh-check.timer" "$work/"
grep -q '^ExecStart=.*/certrefresh-cli --check --notify$' "$work/certrefresh-check.service"
# One run at login, not two: OnStartupSec with Persistent=true may catch up a missed day too.
grep -q '^OnStartupSec=' "$work/certrefresh-check.timer"
! grep -q '^Persistent=true$' "$work/certrefresh-check.timer"
# The service ends within minutes: the reminder does not hold it.
timeout="$(sed -n 's/^TimeoutStartSec=//p' "$work/certrefresh-check.service")"
case "$timeout" in
  [1-5]min|[0-9]s|[0-9][0-9]s|[1-2][0-9][0-9]s) ;;
  *) echo "TimeoutStartSec=$timeout is longer than a few minutes"; exit 1 ;;
esac
grep -q '^RandomizedDelaySec=' "$work/certrefresh-check.timer"
sed -i "s#^ExecStart=[^ ]*#ExecStart=$build/cli/certrefresh-cli#" "$work/certrefresh-check.service"

mkdir -m 700 "$work/runtime"
out="$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user --man=no verify \
  "$work/certrefresh-check.timer" "$work/certrefresh-check.service" 2>&1)" || { echo "$out"; exit 1; }
# Unknown keys and other warnings do not change the status; any message is a finding.
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "units ok"
