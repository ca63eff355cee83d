#!/usr/bin/env bash
# Runs the agent for `make run`. The token comes from VESK_AGENT_TOKEN; when
# that is unset, one is generated into a file of mode 0600 whose path (never
# the token) is printed.
set -euo pipefail
binary=$1 listen=$2 token_file=$3
if [ -z "${VESK_AGENT_TOKEN:-}" ]; then
  if [ ! -s "$token_file" ]; then
    (umask 077 && openssl rand -hex 32 >"$token_file")
  fi
  chmod 0600 "$token_file"
  echo "vesk-agent: bearer token is in $token_file" >&2
  VESK_AGENT_TOKEN=$(<"$token_file")
  export VESK_AGENT_TOKEN
fi
exec "$binary" -listen "$listen"
