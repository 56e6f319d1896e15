#!/usr/bin/env bash
# What scripts/setup asks apt for: with --runtime (what scripts/run runs) the packages to build and
# run the drive and none of the test tools; without it (scripts/test) those too. Runs a copy of the
# script with apt-get, sudo, id and dpkg-query stood in for (nothing installed, a user who is not
# root), so nothing is installed, and checks that the packages and the reasons are said before
# sudo is used. Usage: setup_test.sh <source folder>
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Test tools that have no place on a machine that only runs the drive (nginx-light even starts a
# web server on port 80).
test_only=(clang libclang-rt-14-dev nginx-light wrk litmus rclone davfs2 cadaver xvfb trayer
           libgtest-dev libgmock-dev libbenchmark-dev libreoffice-writer-nogui python3-cryptography)
needed=(build-essential cmake ninja-build libfuse3-dev qt6-base-dev fuse3 gvfs gnome-keyring dbus)

grep -q '^scripts/setup --runtime$' "$source_dir/scripts/run" || fail "scripts/run does not run scripts/setup --runtime"

# A copy of the script in a tree of its own (no npm packages to install there), and stand-ins.
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$source_dir/scripts/setup" "$work/tree/scripts/setup"
log=$work/log
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$work/bin/id" <<'STUB'
#!/bin/sh
echo 1000
STUB
cat >"$work/bin/sudo" <<STUB
#!/bin/sh
echo "sudo \$*" >>"$log"
exec "\$@"
STUB
cat >"$work/bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >>"$log"
STUB
chmod +x "$work/bin/"*

for mode in runtime all; do
  : >"$log"
  args=()
  [ "$mode" = runtime ] && args=(--runtime)
  PATH="$work/bin:$PATH" "$work/tree/scripts/setup" "${args[@]}" >>"$log" 2>&1 || fail "$mode: setup failed: $(cat "$log")"
  asked=$(sed -n 's/^apt-get install -y -q* --no-install-recommends //p' "$log" | tr ' ' '\n')
  [ -n "$asked" ] || fail "$mode: nothing was asked of apt-get: $(cat "$log")"
  for p in "${needed[@]}"; do grep -qx "$p" <<<"$asked" || fail "$mode: $p is not installed"; done
  for p in "${test_only[@]}"; do
    if [ "$mode" = runtime ]; then
      grep -qx "$p" <<<"$asked" && fail "runtime: the test tool $p is installed"
    else
      grep -qx "$p" <<<"$asked" || fail "all: $p is not installed"
    fi
  done
  # What and why comes before the first use of sudo.
  first_sudo=$(grep -n '^sudo ' "$log" | head -1 | cut -d: -f1)
  said=$(grep -n 'packages are missing' "$log" | head -1 | cut -d: -f1)
  reason=$(grep -n 'to run the drive (FUSE' "$log" | head -1 | cut -d: -f1)
  if [ -z "$first_sudo" ] || [ -z "$said" ] || [ -z "$reason" ] || [ "$said" -gt "$first_sudo" ] || [ "$reason" -gt "$first_sudo" ]; then
    fail "$mode: the packages and why are not said before sudo: $(cat "$log")"
  fi
  grep -q 'sudo apt-get' "$log" && grep -q 'with sudo' "$log" || fail "$mode: it does not say it uses sudo"
  # --print names exactly the set that is installed when nothing is.
  printed=$(PATH="$work/bin:$PATH" "$work/tree/scripts/setup" --print "${args[@]}" | grep -vx 'nodejs\|npm')
  command -v node >/dev/null 2>&1 || printed=$(printf '%s\nnodejs\nnpm\n' "$printed")
  [ "$(sort <<<"$printed")" = "$(sort <<<"$asked")" ] || fail "$mode: --print differs from what apt-get was asked"
done

[ "$failures" -eq 0 ] && echo "setup_test: passed"
exit $(( failures > 0 ))
