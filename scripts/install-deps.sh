#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the
# benchmarks need. Idempotent: packages already present are left alone and
# apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libarchive-dev libre2-dev googletest libgtest-dev libgmock-dev
  nginx curl openssl apache2-utils iproute2 util-linux procps wrk python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# nginx's package would start the host's own nginx on port 80; the agent's
# tests run their own nginx in a private namespace, so keep services down.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  created_policy=1
fi
cleanup() { [ "$created_policy" -eq 1 ] && rm -f "$policy"; return 0; }
trap cleanup EXIT
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
