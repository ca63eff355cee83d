#!/usr/bin/env bash
# One route deployment end to end (PUT /api/v1/routes, timed by curl)
# against the work nginx itself does for it: bare `nginx -T`, `nginx -t`
# and `nginx -s reload` in a row on the same configuration. The two are
# interleaved, round by round, and the medians compared. Every deployment
# changes the site (a new upstream port), so each one also takes a
# snapshot. Runs in private namespaces over the machine's nginx
# configuration (bench/lib/box.sh); the machine's files and ports are never
# touched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib/box.sh
. "$here/lib/box.sh"
enter_box "$@"
rounds=${BENCH_ROUNDS:-60}

nginx
start_agent "$agent_bin"
body() { printf '{"domain":"bench.example.com","upstream":"127.0.0.1:%d"}' "$1"; }
# Warm-up: the first deployment also probes nginx (cached afterwards).
api PUT /api/v1/routes -d "$(body 9000)" >/dev/null || { echo "the first deployment failed" >&2; exit 1; }

nginx_trio() {
  nginx -T >/dev/null 2>&1
  nginx -t >/dev/null 2>&1
  nginx -s reload 2>/dev/null
}
: >/run/bare.ms
: >/run/deploy.ms
for ((i = 1; i <= rounds; i++)); do
  elapsed_ms nginx_trio >>/run/bare.ms
  api_ms PUT /api/v1/routes -d "$(body $((9000 + i)))" >>/run/deploy.ms ||
    { echo "deployment $i failed: $(cat /run/agent.log)" >&2; exit 1; }
done
bare=$(median </run/bare.ms)
deploy=$(median </run/deploy.ms)
snapshots=$(find /etc/nginx/conf.d/.vesk-bench.example.com.conf.versions -type f | wc -l)

printf '%-44s %12s\n' "" "median ms"
printf '%-44s %12.2f\n' "nginx -T + nginx -t + nginx -s reload" "$bare"
printf '%-44s %12.2f\n' "PUT /api/v1/routes (end to end)" "$deploy"
awk -v a="$deploy" -v b="$bare" 'BEGIN {printf "ratio deploy/nginx: %.2f (goal <= 1.15)\n", a / b}'
echo "($rounds rounds, interleaved; the route's history holds $snapshots snapshots)"
