#!/usr/bin/env bash
# GET /api/v1/ping (with the token, keep-alive) against a real nginx location
# that returns a small JSON body, in the same run, each server pinned to the
# same core and wrk on the other. Prints requests per second, p99 latency
# and the ratios; then the agent's resident memory when idle and after
# 100,000 requests.
set -euo pipefail
build=${1:-build/release}
agent_bin=$(cd "$build" && pwd)/vesk-agent
duration=${BENCH_DURATION:-10s}
connections=${BENCH_CONNECTIONS:-50}
agent_port=7791 nginx_port=7792
work=$(mktemp -d)
token=bench-$(openssl rand -hex 8)
cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/v1/ping {
      default_type "application/json; charset=utf-8";
      return 200 '{"ok":true,"service":"vesk-agent"}\n';
    }
  }
}
CONF
taskset -c 0 nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf"
VESK_AGENT_TOKEN=$token taskset -c 0 "$agent_bin" -listen 127.0.0.1:$agent_port \
  -data-dir "$work/data" -certs-dir "$work/certs" -nginx-conf-dir "$work/conf.d" &
agent_pid=$!
for _ in $(seq 100); do
  curl -sf -H "Authorization: Bearer $token" http://127.0.0.1:$agent_port/api/v1/ping >/dev/null && break
  sleep 0.05
done
sleep 0.5
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
idle_rss=$(rss "$agent_pid")

run_wrk() {  # url [header] -> "rps p99_ms requests"
  local out
  if [ -n "${2:-}" ]; then
    out=$(taskset -c 1 wrk -t1 -c"$connections" -d"$duration" --latency -H "$2" "$1")
  else
    out=$(taskset -c 1 wrk -t1 -c"$connections" -d"$duration" --latency "$1")
  fi
  local rps p99 reqs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  if grep -q 'Non-2xx' <<<"$out"; then echo "wrk saw errors: $out" >&2; exit 1; fi
  echo "$rps $p99 $reqs"
}

read -r n_rps n_p99 _ < <(run_wrk "http://127.0.0.1:$nginx_port/api/v1/ping")
read -r a_rps a_p99 a_reqs < <(run_wrk "http://127.0.0.1:$agent_port/api/v1/ping" "Authorization: Bearer $token")
total=$a_reqs
while [ "$total" -lt 100000 ]; do
  read -r _ _ more < <(run_wrk "http://127.0.0.1:$agent_port/api/v1/ping" "Authorization: Bearer $token")
  total=$((total + more))
done
sleep 0.5
busy_rss=$(rss "$agent_pid")

printf '%-28s %12s %12s\n' "" "req/s" "p99 ms"
printf '%-28s %12s %12s\n' "nginx (1 worker)" "$n_rps" "$n_p99"
printf '%-28s %12s %12s\n' "vesk-agent ping (1 thread)" "$a_rps" "$a_p99"
awk -v a="$a_rps" -v n="$n_rps" 'BEGIN {printf "ratio agent/nginx req/s: %.2f (goal >= 0.70)\n", a / n}'
awk -v a="$a_p99" -v n="$n_p99" 'BEGIN {printf "ratio agent/nginx p99:   %.2f\n", a / n}'
awk -v r="$idle_rss" 'BEGIN {printf "agent RSS idle: %.1f MiB (goal <= 6)\n", r / 1024}'
awk -v r="$busy_rss" -v t="$total" 'BEGIN {printf "agent RSS after %d requests: %.1f MiB\n", t, r / 1024}'
