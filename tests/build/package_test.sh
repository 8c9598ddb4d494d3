#!/usr/bin/env bash
# The install rules and the Debian package, built from this build tree: `cmake --install`
# puts only the product binary in bin/; the package's control data names its run-time
# dependencies (libcurl too, which the daemon loads at run time and so never links); it holds
# only usr/bin/tavrin; and, unpacked into a temporary root, its binary runs and installs a boot
# service that starts that very binary. The service is installed in a mount namespace of its
# own, with a tmpfs over the unit directory and a fake systemctl first on PATH, so the
# machine's own packages, units and services are never touched.
#   package_test.sh <source-dir> <build-dir>
set -euo pipefail

src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! command -v dpkg-deb >/dev/null; then
  echo "SKIP: dpkg-deb is missing (not a Debian system)"
  exit 77
fi

version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$src/src/store/settings.h")
[ -n "$version" ] || fail "no kVersion in src/store/settings.h"

# --- cmake --install: the binary alone ------------------------------------------------------
mkdir "$tmp/prefix"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
installed=$(cd "$tmp/prefix" && find . -mindepth 1 ! -type d | sort)
[ "$installed" = "./bin/tavrin" ] || fail "cmake --install put more or less than bin/tavrin: $installed"
[ -x "$tmp/prefix/bin/tavrin" ] || fail "bin/tavrin is not executable"

# --- the package ----------------------------------------------------------------------------
deb=$("$src/scripts/package" "$build" "$tmp/out" 2>"$tmp/package.log") ||
  { cat "$tmp/package.log" >&2; fail "scripts/package failed"; }
[ -f "$deb" ] || { cat "$tmp/package.log" >&2; fail "scripts/package printed '$deb', which is no file"; }

dpkg-deb -I "$deb" >"$tmp/info" || fail "dpkg-deb -I cannot read $deb"
field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local got
  got=$(field "$1")
  [ "$got" = "$2" ] || { cat "$tmp/info" >&2; fail "$1 is '$got', want '$2'"; }
}
expect_field Package tavrin
expect_field Version "$version"
expect_field Section net
expect_field Recommends nftables
for name in Maintainer Description Architecture; do
  [ -n "$(field $name)" ] || { cat "$tmp/info" >&2; fail "no $name"; }
done
# Debian renamed some libraries for 64-bit time (libssl3t64), hence the optional suffix.
depends=$(field Depends)
for want in libcurl4 iproute2 libssl3 libsodium23 libc6; do
  grep -Eq "(^|, )${want}(t64)?( |,|$)" <<<"$depends" || fail "Depends lacks $want: $depends"
done

# Directories on the way to usr/bin/tavrin, and that one file, owned by root.
dpkg-deb -c "$deb" >"$tmp/contents"
paths=$(awk '{print $6}' "$tmp/contents" | sort | tr '\n' ' ')
[ "$paths" = "./usr/ ./usr/bin/ ./usr/bin/tavrin " ] || { cat "$tmp/contents" >&2; fail "unexpected files: $paths"; }
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/tavrin$' "$tmp/contents" ||
  { cat "$tmp/contents" >&2; fail "usr/bin/tavrin is not an executable owned by root"; }

# --- the unpacked binary --------------------------------------------------------------------
dpkg-deb -x "$deb" "$tmp/root"
exe="$tmp/root/usr/bin/tavrin"
got=$("$exe" version) || fail "tavrin version failed"
[ "$got" = "$version" ] || fail "tavrin version printed '$got', want '$version'"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing the service needs root (a mount namespace, and tavrin's own check)"
  exit 77
fi
mkdir "$tmp/bin"
cat >"$tmp/bin/systemctl" <<FAKE
#!/bin/sh
echo "systemctl \$*" >> "$tmp/calls"
FAKE
chmod 755 "$tmp/bin/systemctl"
real_unit=/etc/systemd/system/tavrin.service
before=$(ls -l "$real_unit" 2>&1 || true)
# Runs from an unrelated directory, so only the binary's own path can name it.
(cd / && PATH="$tmp/bin:$PATH" unshare --mount --propagation private -- sh -c '
  mkdir -p /etc/systemd/system &&
  mount -t tmpfs tavrin-package-test /etc/systemd/system &&
  "$1" service install &&
  cat /etc/systemd/system/tavrin.service > "$2"' sh "$exe" "$tmp/unit") >"$tmp/service.out" 2>&1 ||
  { cat "$tmp/service.out" >&2; fail "tavrin service install failed"; }
[ "$(ls -l "$real_unit" 2>&1 || true)" = "$before" ] || fail "the machine's own $real_unit changed"
grep -qx "service installed and started" "$tmp/service.out" || { cat "$tmp/service.out" >&2; fail "no confirmation"; }
want_calls=$'systemctl stop tavrin.service\nsystemctl daemon-reload\nsystemctl enable --now tavrin.service'
[ "$(cat "$tmp/calls")" = "$want_calls" ] || fail "systemctl calls: $(cat "$tmp/calls")"
exec_start=$(grep '^ExecStart=' "$tmp/unit") || { cat "$tmp/unit" >&2; fail "no ExecStart"; }
want="ExecStart=\"$(realpath "$exe")\" daemon"
[ "$exec_start" = "$want" ] || fail "unit has '$exec_start', want '$want'"

echo "ok: $(basename "$deb") ($depends; Recommends: nftables)"
