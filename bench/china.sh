#!/usr/bin/env bash
# Uploading a China list of nearly 16 MiB (PUT /api/v1/china-cidr, the
# largest body the route takes): the time of the whole upload (which
# includes nginx's test and reload of a configuration that now holds the
# list), nginx's own test of that configuration for comparison, and the
# agent's peak memory (VmHWM) against the body size. Runs in private
# namespaces (bench/lib/box.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib/box.sh
. "$here/lib/box.sh"
enter_box "$@"
cap=16777216

# One distinct address per line ("1.0.0.1 1;"), as many as fit the cap
# once wrapped in {"content":"..."} with each line feed written \n.
body=/run/china-body.json
awk -v cap="$cap" 'BEGIN {
  printf "{\"content\":\""
  size = 14  # {"content":" and "}
  for (n = 16777217; ; n++) {
    line = sprintf("%d.%d.%d.%d 1;\\n", int(n / 16777216) % 256, int(n / 65536) % 256, int(n / 256) % 256, n % 256)
    if (size + length(line) > cap) break
    printf "%s", line
    size += length(line)
  }
  printf "\"}"
}' >"$body"
size=$(stat -c %s "$body")
lines=$(grep -o '\\n' "$body" | wc -l)

nginx
start_agent "$agent_bin"
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$agent_pid/status"; }
idle=$(hwm)
# BENCH_CHUNKED=1 sends the body chunked instead of with a Content-Length.
framing=()
[ "${BENCH_CHUNKED:-}" = 1 ] && framing=(-H 'Transfer-Encoding: chunked')
ms=$(api_ms PUT /api/v1/china-cidr -H 'Content-Type: application/json' "${framing[@]}" --data-binary "@$body") || {
  echo "the upload failed:" >&2
  curl -s --noproxy '*' -X PUT -H "Authorization: Bearer $bench_token" "${framing[@]}" \
    --data-binary "@$body" "http://127.0.0.1:$bench_port/api/v1/china-cidr" >&2
  exit 1
}
peak=$(hwm)
stored=$(stat -c %s /var/lib/vesk-agent/geo/china.conf)
test_ms=$(elapsed_ms nginx -t -q)

printf 'body: %d bytes (%d lines); stored list: %d bytes\n' "$size" "$lines" "$stored"
printf '%-40s %10.0f ms\n' "PUT /api/v1/china-cidr (end to end)" "$ms"
printf '%-40s %10.0f ms\n' "nginx -t with the list loaded" "$test_ms"
awk -v k="$idle" 'BEGIN {printf "agent VmHWM before: %.1f MiB\n", k / 1024}'
awk -v k="$peak" -v b="$size" 'BEGIN {printf "agent VmHWM after:  %.1f MiB = %.2f x body (goal <= 3)\n", k / 1024, 1024 * k / b}'
awk -v k="$peak" -v i="$idle" -v b="$size" 'BEGIN {printf "growth over idle:   %.1f MiB = %.2f x body\n", (k - i) / 1024, 1024 * (k - i) / b}'
