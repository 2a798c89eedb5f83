#!/bin/sh
# Runs a command on a private session bus that has a keyring daemon of its own, unlocked, with
# its keyrings in a temporary folder. The bus starts no services, so no unlock prompt can ever
# be shown: a prompt fails at once, which is how the tests get an item that stays locked.
set -eu

if [ "${1:-}" != --on-bus ]; then
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  mkdir -m 700 "$dir/services" "$dir/home" "$dir/data" "$dir/runtime"
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/runtime" \
    dbus-run-session --config-file="$dir/bus.conf" -- "$0" --on-bus "$@" || status=$?
  exit "$status"
fi
shift

# An empty password on standard input creates the "login" keyring, unlocked, as the default.
printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q collection/login; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then
    echo "[keyring-test] the keyring daemon did not start" >&2
    exit 1
  fi
  sleep 0.1
done
"$@"
