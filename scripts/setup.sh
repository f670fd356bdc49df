#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ binutils pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev llvm-14
  qemu-user
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

install_cmd="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
cannot_install() {
  echo "setup: $1" >&2
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: install them as root, then run this script again:" >&2
  echo "  $install_cmd" >&2
  exit 1
}

if ! command -v apt-get >/dev/null 2>&1; then
  cannot_install "apt-get not found: this script installs Debian packages"
fi
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  # sudo resets the environment, so the variable goes in through env.
  as_root=(sudo)
else
  cannot_install "not running as root and sudo not found"
fi

echo "setup: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
