#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the desktop need. Safe to run again:
# it only calls apt-get when something is missing. With --fuzz it adds the compiler the
# fuzzers are built with.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config
  # libraries
  libboost-dev libboost-system-dev nlohmann-json3-dev libbrotli-dev brotli libssl-dev libsqlite3-dev libcurl4-openssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libpng-dev libzip-dev
  # FIDO2 security keys (passkeys)
  libfido2-dev libcbor-dev
  # international domain names in URL hosts
  libidn2-dev
  # the trusted roots every https client starts from
  ca-certificates
  # the web view renders through Mesa, also on a virtual display
  libgl1-mesa-dri
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  minisign openssl zip unzip python3 xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools python3-cryptography
  # the software FIDO2 authenticator of the tests, and an independent FIDO2 library to check it
  python3-cbor2 python3-fido2
  # window properties and focus for the desktop test (WebKit brings its sandbox's tools)
  x11-utils xdotool
  # window managers for the desktop test (they report a resize and a state change in
  # different orders and numbers, and put a window back in different ways), and a client that
  # asks them to maximise a window
  openbox xfwm4 fluxbox icewm wmctrl
  # a stand-in notification service on a test's own bus; checks the installed desktop entry
  python3-gi gir1.2-glib-2.0 desktop-file-utils
  # the keyring's prompter in the keyring tests (gcr's own test prompter)
  libgcr-base-3-1
  # runs the page scripts in a VM for their tests
  nodejs
)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "[deps] installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
