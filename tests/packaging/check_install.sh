#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks exactly what lands there, that the
# desktop entry validates and the man pages render.
#   check_install.sh BUILD_DIR WITH_UI(0|1)
set -euo pipefail
build="$1"
with_ui="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
actual="$(cd "$work/prefix" && find . -type f | sort)"
expected="./bin/certrefresh-cli
./lib/systemd/user/certrefresh-check.service
./lib/systemd/user/certrefresh-check.timer
./libexec/certrefresh/certrefresh-module-probe
./share/doc/certrefresh/check.schema.json
./share/man/man1/certrefresh-cli.1
./share/man/man1/certrefresh.1"
if [ "$with_ui" = 1 ]; then
  expected="$(printf '%s\n' "$expected" ./bin/certrefresh ./share/applications/certrefresh.desktop \
    ./share/icons/hicolor/scalable/apps/certrefresh.svg \
    $(for s in 16 22 24 32 48 64 128 256; do echo "./share/icons/hicolor/${s}x${s}/apps/certrefresh.png"; done) | sort)"
fi
if [ "$actual" != "$expected" ]; then
  echo "installed files differ:"; diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

for page in certrefresh certrefresh-cli; do
  out="$(MANWIDTH=80 man -l "$work/prefix/share/man/man1/$page.1" 2>&1 >/dev/null)"
  [ -z "$out" ] || { echo "man $page: $out"; exit 1; }
done
grep -q '1\.0\.4\.0' <<<"$("$work/prefix/bin/certrefresh-cli" --version)"

if [ "$with_ui" = 1 ]; then
  desktop-file-validate "$work/prefix/share/applications/certrefresh.desktop"
  grep -q '^Categories=Utility;Security;$' "$work/prefix/share/applications/certrefresh.desktop"
  grep -q '^Comment\[hu\]=' "$work/prefix/share/applications/certrefresh.desktop"
  grep -q '1\.0\.4\.0' <<<"$(QT_QPA_PLATFORM=offscreen "$work/prefix/bin/certrefresh" --version)"
  grep -q 'certs_from_zip_file' <<<"$(QT_QPA_PLATFORM=offscreen "$work/prefix/bin/certrefresh" --help)"
fi

echo "install ok"
