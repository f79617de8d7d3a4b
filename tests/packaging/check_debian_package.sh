#!/usr/bin/env bash
# Builds the Debian packages from a copy of the source with dpkg-buildpackage, checks them
# with lintian, then installs them into a clean Debian system made with mmdebstrap and runs
# both programs there: a missing run-time dependency shows here, not on a user's machine.
#   check_debian_package.sh BUILD_DIR SOURCE_DIR VERSION
# Everything lands in BUILD_DIR/debian-package/: the source copy and the packages (rebuilt on
# every run), and the clean system as a tarball (made once, reused by later runs). Exits 77
# (skipped) after the package checks when the Debian package registry cannot be reached or
# when not run as root (chroot needs it).
set -euo pipefail
build="$(cd "$1" && pwd)"
source_dir="$(cd "$2" && pwd)"
version="$3"

# The largest installed size accepted, in KiB (dpkg's unit): 15 MB.
max_installed_kib=15360

. /etc/os-release
suite="${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}"
mirror="${CERTREFRESH_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
security_mirror="${CERTREFRESH_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}"

work="$build/debian-package"
mkdir -p "$work"
root="$work/root"
cleanup() { rm -rf "$root" "$work/src"; }
trap cleanup EXIT
cleanup
step() { printf '== %s (%ds)\n' "$*" "$SECONDS"; }

package_version="$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)"
if [ "$package_version" != "$version" ]; then
  echo "debian/changelog is at $package_version, the project at $version: add a changelog entry"
  exit 1
fi

# 1. The packages, from the source files git knows (tracked, or new and not ignored), so
#    that no build folder or editor file of the tree goes in; outside a git work tree, from
#    every file but the build folders.
step "dpkg-buildpackage -b"
rm -f "$work"/certrefresh*_*.deb "$work"/certrefresh_*.changes "$work"/certrefresh_*.buildinfo
mkdir "$work/src"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$source_dir" && xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$work/src"
else
  tar -cf - -C "$source_dir" --exclude='./build*' --exclude='./obj-*' . | tar -xf - -C "$work/src"
fi
# The package build shares the compiler cache of the other builds (debhelper gives the
# build a HOME of its own, so the folder is named here).
build_env=(DEB_BUILD_OPTIONS="parallel=$(nproc)")
if command -v ccache >/dev/null; then
  build_env+=(CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
              CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}" CCACHE_BASEDIR="$work/src")
fi
if ! (cd "$work/src" && env "${build_env[@]}" dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1); then
  tail -n 60 "$work/build.log"
  echo "dpkg-buildpackage failed; the whole log is $work/build.log"
  exit 1
fi
deb="$work/certrefresh_${version}_amd64.deb"
dbgsym="$work/certrefresh-dbgsym_${version}_amd64.deb"
for f in "$deb" "$dbgsym"; do
  [ -f "$f" ] || { echo "missing $f; built: $(ls "$work")"; exit 1; }
done

# 2. Debian's own checks: no error and no warning (overrides carry their reason).
step "lintian"
lintian --fail-on error,warning --display-level '>=warning' "$work/certrefresh_${version}_amd64.changes"

# 3. What the packages hold: stripped programs, their debug information beside them.
step "package contents"
extract="$work/src/extract"
mkdir -p "$extract"
dpkg-deb -x "$deb" "$extract/main"
dpkg-deb -x "$dbgsym" "$extract/dbgsym"
for program in usr/bin/certrefresh usr/bin/certrefresh-cli usr/libexec/certrefresh/certrefresh-module-probe; do
  description="$(file -b "$extract/main/$program")"
  case "$description" in
    *", stripped"*) ;;
    *) echo "$program is not stripped: $description"; exit 1 ;;
  esac
  build_id="$(sed -n 's/.*BuildID\[sha1\]=\([0-9a-f]*\).*/\1/p' <<<"$description")"
  debug_file="$extract/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
  [ -f "$debug_file" ] || { echo "no debug information for $program ($debug_file)"; exit 1; }
done
info="$(dpkg-deb --field "$deb")"
for field in 'Depends:.*libssl3' 'Depends:.*libqt6widgets6' 'Depends:.*p11-kit-modules' \
             'Recommends:.*qt6-translations-l10n' 'Suggests:.*opensc'; do
  grep -q "^$field" <<<"$info" || { echo "no $field in:"; echo "$info"; exit 1; }
done
grep -q '^ExecStart=/usr/bin/certrefresh-cli --check --notify$' \
  "$extract/main/usr/lib/systemd/user/certrefresh-check.service"
[ -f "$extract/main/usr/share/doc/certrefresh/copyright" ]
[ -f "$extract/main/usr/share/doc/certrefresh/changelog.gz" ]
# Scripts find the check's schema where the man page says, not compressed.
[ -f "$extract/main/usr/share/doc/certrefresh/check.schema.json" ] ||
  { echo "no /usr/share/doc/certrefresh/check.schema.json in the package"; exit 1; }
installed_kib="$(dpkg-deb --field "$deb" Installed-Size)"
echo "installed size: $installed_kib KiB (at most $max_installed_kib)"
if [ "$installed_kib" -gt "$max_installed_kib" ]; then
  echo "the package installs $installed_kib KiB, more than $max_installed_kib KiB"
  exit 1
fi

# 4. A clean system of this release with nothing but apt, made once and kept as a tarball.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the packages are built and checked, but installing them into a clean system needs root (chroot)"
  exit 77
fi
if ! curl -fsS --max-time 30 -o /dev/null "$mirror/dists/$suite/InRelease" 2>/dev/null; then
  echo "SKIPPED: the packages are built and checked, but the Debian package registry cannot be reached ($mirror/dists/$suite) to install them into a clean system"
  exit 77
fi
tarball="$work/$suite-apt.tar"
if [ ! -f "$tarball" ]; then
  step "mmdebstrap --variant=apt $suite"
  valid_until="$(apt-config dump Acquire::Check-Valid-Until --format '%v')"
  mmdebstrap --variant=apt --mode=root --format=tar --quiet \
    ${valid_until:+--aptopt="Acquire::Check-Valid-Until \"$valid_until\""} \
    "$suite" "$tarball.part" \
    "deb $mirror $suite main" "deb $mirror $suite-updates main" \
    "deb $security_mirror $suite-security main"
  mv "$tarball.part" "$tarball"
fi
step "apt-get install ./certrefresh_${version}_amd64.deb in the clean system"
mkdir "$root"
tar -xf "$tarball" -C "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/tmp/check/home"
cp "$deb" "$root/tmp/check/"

# The inputs of the runs: one of the authority's issuing CAs (by name), a PFX file (password
# "check") with a certificate that expires in 3 days and the CA's certificate, and a ZIP with
# its 2-year renewal.
inputs="$root/tmp/check"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$inputs/ca.key" -out "$inputs/ca.pem" \
  -days 3650 -subj "/O=CertRefresh Package Check/CN=Ardenta Issuing CA 01" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$inputs/user.key" 2>/dev/null
openssl req -new -key "$inputs/user.key" -subj "/O=CertRefresh Package Check/CN=Package User" \
  -out "$inputs/user.csr" 2>/dev/null
printf 'keyUsage=critical,digitalSignature\nbasicConstraints=CA:FALSE\n' >"$inputs/user.ext"
for days in 3 730; do
  openssl x509 -req -in "$inputs/user.csr" -CA "$inputs/ca.pem" -CAkey "$inputs/ca.key" \
    -CAcreateserial -days "$days" -extfile "$inputs/user.ext" -out "$inputs/user-$days.pem" 2>/dev/null
done
openssl x509 -in "$inputs/user-730.pem" -outform DER -out "$inputs/renewed.der"
(cd "$inputs" && zip -q renewed.zip renewed.der)
openssl pkcs12 -export -in "$inputs/user-3.pem" -inkey "$inputs/user.key" -certfile "$inputs/ca.pem" \
  -passout pass:check -out "$inputs/user.p12"
printf 'check\n' >"$inputs/password.txt"
rm "$inputs/ca.key" "$inputs/user.csr" "$inputs/user.ext"

# Runs a shell command in the clean system, with its own /proc in a mount namespace of its
# own (mounted from outside: the clean system has no mount), so that nothing stays mounted
# when the test ends, however it ends.
in_system() {
  unshare --mount --pid --fork --kill-child /bin/sh -c '
    mount -t proc proc "$1/proc" &&
      exec chroot "$1" /bin/sh -c "cd /tmp/check && HOME=/tmp/check/home && export HOME && eval \"\$1\"" \
        in_system "$2"' in_system "$root" "$1"
}
export DEBIAN_FRONTEND=noninteractive
# apt resolves the dependencies afresh on every run; the packages it downloaded last time are
# handed back to it (it checks them against the registry's index), so a run downloads only
# what changed there.
archives="$work/apt-archives"
mkdir -p "$archives"
find "$archives" -name '*.deb' -exec cp -l -t "$root/var/cache/apt/archives" {} +
# The system is thrown away after the test: dpkg need not wait for each file to reach the disk.
in_system "apt-get update -q >/dev/null &&
  apt-get install -y -q -o Dpkg::Options::=--force-unsafe-io ./certrefresh_${version}_amd64.deb" \
  >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log"; exit 1; }
rm -f "$archives"/*.deb
find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -l -t "$archives" {} +
installed="$(in_system "dpkg-query -W -f='\${Version} \${Installed-Size}' certrefresh")"
echo "installed in the clean system: certrefresh $installed"
[ "${installed%% *}" = "$version" ]
[ "${installed##* }" -le "$max_installed_kib" ]
# Installing switches nobody's daily check on: each user (or the administrator) does.
if [ -n "$(find "$root/etc/systemd/user" -name 'certrefresh-check.*' 2>/dev/null)" ]; then
  echo "installing the package switched the daily check on:"
  find "$root/etc/systemd/user" -name 'certrefresh-check.*'
  exit 1
fi

# 5. Both programs, started as a user starts them.
step "certrefresh-cli and certrefresh in the clean system"
expect() {
  local want="$1" command="$2" status=0
  out="$(in_system "$command" 2>&1)" || status=$?
  if [ "$status" != "$want" ]; then
    echo "\"$command\" ended with status $status, not $want:"; echo "$out"; exit 1
  fi
}
expect 0 "certrefresh-cli --version"
grep -q "$version" <<<"$out" || { echo "certrefresh-cli --version: $out"; exit 1; }
expect 0 "certrefresh-cli --help"
grep -q -- '--check' <<<"$out" || { echo "certrefresh-cli --help: $out"; exit 1; }
# A renewal waits in the ZIP for the PFX file's certificate: the check tells so with 5.
expect 5 "certrefresh-cli --check --pfx user.p12 --password-file password.txt --zip renewed.zip"
grep -q 'renewal waiting' <<<"$out" || { echo "certrefresh-cli --check: $out"; exit 1; }
expect 0 "certrefresh-cli --store pfx --pfx user.p12 --password-file password.txt --zip renewed.zip --yes"
renewed="$(ls "$inputs"/user_*.p12)"
openssl pkcs12 -in "$renewed" -passin pass:check -nokeys -clcerts 2>/dev/null |
  openssl x509 -outform DER | cmp -s - "$inputs/renewed.der" ||
  { echo "$renewed does not hold the renewed certificate"; exit 1; }
expect 0 "QT_QPA_PLATFORM=offscreen certrefresh --version"
grep -q "$version" <<<"$out" || { echo "certrefresh --version: $out"; exit 1; }

step "done"
echo "certrefresh $version: built, lintian-clean, installed and run in a clean $suite system"
