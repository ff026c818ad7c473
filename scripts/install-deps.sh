#!/usr/bin/env bash
# Installs the Debian packages the build needs. Safe to run again: packages
# that are already installed are skipped, and nothing asks for input.
#   install-deps.sh         what the programs and their tests need
#   install-deps.sh bench   that, and what the benchmarks need besides
#   install-deps.sh fuzz    that, and clang with libFuzzer for the fuzz targets
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  # dpkg-shlibdeps: the package's dependencies with their minimum versions
  dpkg-dev
  libboost1.81-all-dev libssl-dev libwebsocketpp-dev rapidjson-dev
  libminizip-dev libprotobuf-dev protobuf-compiler libsqlite3-dev sqlite3 zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # outside checks of the certificate and zip libraries' tests
  openssl zip unzip gzip python3
  # a second reading of cron expressions for the scheduler's tests
  python3-croniter
)

for what in "$@"; do
  case "$what" in
    # The logger benchmark measures a peer logging library next to ours.
    bench) packages+=(libspdlog-dev) ;;
    # The fuzz targets are built with clang and linked with its libFuzzer;
    # llvm-symbolizer gives their reports file names and lines.
    fuzz) packages+=(clang libclang-rt-14-dev llvm-14) ;;
    *) echo "install-deps: unknown argument [$what]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
