#!/usr/bin/env bash
# Tries the README's commands as a newcomer would: makes a fresh Debian 12 root with debootstrap
# in a folder outside the checkout, copies the checkout in (with this machine's CA bundle and npm
# settings, so that the package registries answer as they do here), and runs `bash scripts/test.sh`
# in it under chroot, pinned to two cores, reporting the time it took. With --run it runs
# `bash scripts/run.sh` instead, under an Xvfb inside the root, and checks that the window comes up
# (its screenshot is left beside the root, in ROOT.window.png). The test command takes about
# 60 minutes on two cores (43 with VELMOR_TEST_WINDOWS=0, on an earlier tree), the run command
# 10 to 16; not part of CI. Run no other test command on this machine meanwhile (see below).
# The root shares this machine's process table: tests of another checkout that end "every adapter
# of this user" (the updater's step) end the root's adapters too when both run as root.
#
# Usage: scripts/fresh-check.sh [--run | --command CMD] [--root DIR] [--cores LIST]
#   --run         the run command instead of the test command
#   --command CMD a command of your own instead, run by bash in the copied checkout (to check one
#                 part, say the page suites, in a kept root)
#   --root DIR    make the root in DIR (an empty or missing folder) and keep it afterwards; a DIR
#                 that already holds a root made by this script is reused as it is, the checkout
#                 copied in over the earlier copy, whose builds stay (quicker, but no longer fresh)
#   --cores LIST  the two cores to pin to, as taskset takes them (default 0,1)
# Needs root, debootstrap (Debian's package) and the Debian and npm registries.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)

mode=test
root=
keep=0
cores=0,1
while [ $# -gt 0 ]; do
  case "$1" in
    --run) mode=run ;;
    --command) mode=command; own_command=${2:?--command needs a command}; shift ;;
    --root) root=${2:?--root needs a folder}; keep=1; shift ;;
    --cores) cores=${2:?--cores needs a list}; shift ;;
    *) echo "fresh-check: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

fail() { echo "fresh-check: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, mount and chroot)"
command -v debootstrap >/dev/null 2>&1 || fail "needs debootstrap: apt-get install debootstrap"

if [ -z "$root" ]; then
  root=$(mktemp -d /var/tmp/velmor-fresh.XXXXXX)
else
  root=$(realpath -m "$root")
fi
case "$root/" in
  "$checkout"/*) fail "the root must lie outside the checkout ($checkout)" ;;
esac
mkdir -p "$root"
# mktemp makes its folder for root alone; as the root's "/" that would keep every other user (the
# tests' "another user" among them) from reaching anything inside.
chmod 0755 "$root"
marker="$root/.velmor-fresh-root"
if [ -n "$(ls -A "$root")" ] && [ ! -e "$marker" ]; then
  fail "$root is neither empty nor a root made by this script"
fi

mounts=()
cleanup() {
  local status=$?
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -l "${mounts[i]}" 2>/dev/null || true
  done
  if [ "$keep" -eq 0 ]; then
    # Only once nothing is mounted below it, and never across into another file system.
    if findmnt -rn -o TARGET | grep -q "^$root/"; then
      echo "fresh-check: $root still has mounts below it; left in place" >&2
    else
      rm -rf --one-file-system "$root"
    fi
  fi
  exit "$status"
}
trap cleanup EXIT

if [ ! -e "$marker" ]; then
  echo "fresh-check: making a Debian 12 root in $root"
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$root.debootstrap.log" 2>&1 ||
    fail "debootstrap failed; see $root.debootstrap.log"
  rm -f "$root.debootstrap.log"
  # What an installed Debian 12 draws from: debootstrap lists the release alone, without its
  # security and stable updates (Chromium among them).
  cat >"$root/etc/apt/sources.list" <<'SOURCES'
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
  touch "$marker"
fi

# This machine's CA bundle: as the bundle itself and as a local certificate file, so that the
# ca-certificates package, once the setup brings it in, builds its bundle with these too.
bundle=/etc/ssl/certs/ca-certificates.crt
if [ -f "$bundle" ]; then
  mkdir -p "$root/etc/ssl/certs" "$root/usr/local/share/ca-certificates"
  cp "$bundle" "$root/etc/ssl/certs/ca-certificates.crt"
  cp "$bundle" "$root/usr/local/share/ca-certificates/host-bundle.crt"
fi
# npm's settings: the global ones (where Debian's npm and a separately installed npm look) and
# root's own.
for file in /etc/npmrc /usr/etc/npmrc /root/.npmrc; do
  if [ -f "$file" ]; then
    mkdir -p "$root$(dirname "$file")"
    cp "$file" "$root$file"
  fi
done
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The checkout as it stands (committed or not, less what git ignores: builds, installed packages),
# laid over what a reused root has there, its builds and installed packages kept.
mkdir -p "$root/velmorix"
(cd "$checkout" && git ls-files -z --cached --others --exclude-standard |
   xargs -0 -r stat --printf '%n\0' 2>/dev/null |
   tar --null -T - -cf -) | tar -xf - -C "$root/velmorix"

mount_in() {
  mkdir -p "$root$2"
  mount "${@:3}" "$1" "$root$2"
  mounts+=("$root$2")
}
mount_in proc /proc -t proc
mount_in sysfs /sys -t sysfs
mount_in devpts /dev/pts -t devpts -o newinstance,ptmxmode=0666
mount_in shm /dev/shm -t tmpfs -o mode=1777
mount_in tmp /tmp -t tmpfs -o mode=1777

# What the check passes in: the CA variables that name the copied bundle, and a plain root login.
environment=(HOME=/root TERM=dumb LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
for name in SSL_CERT_FILE NODE_EXTRA_CA_CERTS CURL_CA_BUNDLE GIT_SSL_CAINFO; do
  [ -n "${!name:-}" ] && [ "${!name}" = "$bundle" ] && environment+=("$name=$bundle")
done

if [ "$mode" = test ]; then
  command='cd /velmorix && bash scripts/test.sh'
elif [ "$mode" = command ]; then
  command="cd /velmorix && $own_command"
else
  # The program's window under an Xvfb of the root: the run command's build comes first, so the
  # wait ends when either the window is there or the run command has ended.
  command='
    set -euo pipefail
    cd /velmorix
    bash scripts/setup.sh
    display=$(mktemp -u /tmp/display.XXXXXX)
    mkfifo "$display"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display" 2>/dev/null &
    xvfb=$!
    read -r number <"$display"
    export DISPLAY=":$number"
    # A desktop session as a user has it: its own bus, and a login keyring that the session
    # unlocked (without one, the Secret Service asks for the password of a new keyring, over the
    # window, when the program stores its first secret).
    setsid dbus-run-session -- sh -c "echo | gnome-keyring-daemon --unlock --components=secrets \
      >/dev/null 2>&1; exec bash scripts/run.sh" >/tmp/run.log 2>&1 &
    app=$!
    xdotool search --sync --onlyvisible --name "^Velmorix\$" >/tmp/window 2>/dev/null &
    finder=$!
    status=0
    wait -n "$app" "$finder" || true
    if [ -s /tmp/window ]; then
      echo "fresh-check: the window is up"
      # The window maps before its page paints, and paints its background before its text: the
      # screenshot of the window waits (up to a minute) for it to hold the many colours of drawn
      # text.
      window=$(head -n 1 /tmp/window)
      for _ in $(seq 120); do
        import -window "$window" /velmorix-window.png
        [ "$(convert /velmorix-window.png -format %k info:)" -gt 64 ] && break
        sleep 0.5
      done
    else
      echo "fresh-check: the run command ended without a window:" >&2
      tail -n 30 /tmp/run.log >&2
      status=1
    fi
    kill "$finder" 2>/dev/null || true
    kill -- "-$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    kill "$xvfb"
    exit "$status"'
fi

case "$mode" in
  test) what="the README's test command" ;;
  run) what="the README's run command" ;;
  command) what="the given command" ;;
esac
echo "fresh-check: running $what in $root on cores $cores"
start=$(date +%s)
status=0
taskset -c "$cores" chroot "$root" /usr/bin/env -i "${environment[@]}" /bin/bash -c "$command" || status=$?
seconds=$(($(date +%s) - start))
printf 'fresh-check: %s %s after %dm%02ds on cores %s\n' "$what" \
  "$([ "$status" -eq 0 ] && echo passed || echo "failed (exit $status)")" \
  $((seconds / 60)) $((seconds % 60)) "$cores"
if [ "$mode" = run ] && [ -f "$root/velmorix-window.png" ]; then
  mv "$root/velmorix-window.png" "$root.window.png"
  echo "fresh-check: the window's screenshot: $root.window.png"
fi
exit "$status"
