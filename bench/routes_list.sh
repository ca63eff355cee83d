#!/usr/bin/env bash
# GET /api/v1/routes with 1,000 deployed routes against one bare `nginx -T`
# on the same configuration, interleaved round by round, medians compared
# (the listing runs nginx -T once and looks every route file up in its
# output).
#
# Deploying 1,000 routes one by one through the API would take minutes of
# nginx tests and reloads, so two routes are deployed through the API and
# the other 998 are written as the agent writes them: the first route's
# file with its domain replaced (checked byte for byte against the agent's
# own second file), mode 0640. nginx is then reloaded once. Nothing reads
# the files while they are written, so they are written in place.
# Runs in private namespaces (bench/lib/box.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib/box.sh
. "$here/lib/box.sh"
enter_box "$@"
routes=${BENCH_ROUTES:-1000}
rounds=${BENCH_ROUNDS:-40}

nginx
start_agent "$agent_bin"
conf=/etc/nginx/conf.d
name() { printf 'r%d.bench.example.com' "$1"; }
for i in 0 1; do
  api PUT /api/v1/routes -d "{\"domain\":\"$(name $i)\",\"upstream\":\"127.0.0.1:9000\"}" >/dev/null ||
    { echo "deployment $i failed: $(cat /run/agent.log)" >&2; exit 1; }
done
template=$(cat "$conf/vesk-$(name 0).conf"; echo x)
template=${template%x}
render() { printf '%s' "${template//"$(name 0)"/$(name "$1")}"; }
if ! cmp -s <(render 1) "$conf/vesk-$(name 1).conf"; then
  echo "the templated route differs from the agent's own file" >&2
  exit 1
fi
first=$(name 0)
(
  umask 027  # the agent's mode, 0640
  for ((i = 2; i < routes; i++)); do
    domain=r$i.bench.example.com
    printf '%s' "${template//"$first"/$domain}" >"$conf/vesk-$domain.conf"
  done
)
nginx -t 2>/dev/null || { nginx -t; exit 1; }
nginx -s reload 2>/dev/null

listing=$(api GET /api/v1/routes)
count=$(grep -o '"loaded":true' <<<"$listing" | wc -l)
if [ "$count" != "$routes" ]; then
  echo "the listing shows $count loaded routes, not $routes" >&2
  exit 1
fi

bare_dump() { nginx -T >/dev/null 2>&1; }
: >/run/bare.ms
: >/run/list.ms
for ((i = 1; i <= rounds; i++)); do
  elapsed_ms bare_dump >>/run/bare.ms
  api_ms GET /api/v1/routes >>/run/list.ms || { echo "listing $i failed" >&2; exit 1; }
done
bare=$(median </run/bare.ms)
list=$(median </run/list.ms)

printf '%-40s %12s\n' "" "median ms"
printf '%-40s %12.2f\n' "nginx -T" "$bare"
printf '%-40s %12.2f\n' "GET /api/v1/routes ($routes routes)" "$list"
awk -v a="$list" -v b="$bare" 'BEGIN {printf "ratio listing/nginx -T: %.2f (goal <= 1.2)\n", a / b}'
echo "($rounds rounds, interleaved; listing body $(printf '%s' "$listing" | wc -c) bytes, nginx -T output $(nginx -T 2>/dev/null | wc -c) bytes)"
