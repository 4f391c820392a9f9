#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test, benchmark
# and fuzz. Idempotent: when everything is present it only asks dpkg.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  qtbase5-dev            # Qt 5.15 Core and Network
  libjsoncpp-dev         # catalogue parser
  libssl-dev             # AES-256-CBC, SHA-256, Ed25519, Base64
  libarchive-dev         # package archives (tar.gz, tar.zst, zip)
  libzstd-dev            # the publisher cuts tar.zst into frames of its own (large files own their chunks); the client unpacks one file's frames
  libgtest-dev libgmock-dev
  libbenchmark-dev
  nginx-light            # static repository server for the end-to-end tests
  tinyproxy              # HTTP proxy of the repository proxy tests
  dbus-daemon python3-dbusmock   # a private system bus with NetworkManager and UPower stand-ins for the download-condition tests
  libarchive-tools curl zstd openssl   # benchmark baselines (bsdtar, curl, openssl dgst) and test archives
  groff-base             # checks the generated manual page
  dpkg-dev fakeroot      # the .deb: dpkg-shlibdeps finds its dependencies, dpkg-deb inspects it
  lintian mmdebstrap     # the .debs checked by lintian and installed into a throw-away Debian root
  clang libclang-rt-14-dev     # fuzzers and sanitizer builds
  libfuse3-dev fuse3     # a held FUSE mount stands for a hung network file system in the path-query test; the tests' power-cut simulator
  xfsprogs               # an xfs with reflinks on a loop device: an update shares an unchanged file's blocks instead of copying them
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
