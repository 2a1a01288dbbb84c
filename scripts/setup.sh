#!/usr/bin/env bash
# Installs the Debian packages the build needs; silent when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libplist-dev
  zlib1g-dev libcurl4-openssl-dev libcpp-httplib-dev libxkbcommon-dev xkb-data libx11-data libicu-dev
  libssl-dev libsodium-dev uuid-dev libsqlite3-dev libelf-dev
  nanopb libnanopb-dev protobuf-compiler clang libclang-rt-14-dev
  lld llvm duktape-dev libintelrdfpmath-dev
)

find_missing() {
  missing=()
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}
find_missing
[ ${#missing[@]} -eq 0 ] && exit 0

# Builds started together on a fresh machine (two clones, or `make run` and
# `make test` at once) would each fail on apt's locks: they take turns, and
# whoever comes second finds what the first installed. A lock file another
# user made and keeps from us only costs the turns.
if { exec 9>>"${TMPDIR:-/tmp}/lumbrel-setup.lock"; } 2>/dev/null; then
  flock 9
  find_missing
  [ ${#missing[@]} -eq 0 ] && exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >/dev/null
