# shellcheck shell=bash
# Sourced by the benchmarks that drive the machine's real nginx on ports 80
# and 443. enter_box re-runs the calling script in private mount, network
# and pid namespaces, with overlays over /etc, /var and /usr/local (their
# upper layers on a tmpfs), a fresh /run and lo up, so the machine's own
# files, processes and ports are never touched. Everything vanishes with
# the namespaces when the script ends.
#
# enter_box also sets agent_bin (the vesk-agent of the build directory given
# as the script's first argument) and stops the agent and nginx on exit.
#
# Also: start_agent (the given binary, a random token, conf.d managed), api
# (curl with the token), api_ms and elapsed_ms (timings), median.

enter_box() {  # call as: enter_box "$@"
  if [ "${VESK_BENCH_IN_BOX:-}" != 1 ]; then
    if [ "$(id -u)" != 0 ]; then echo "$(basename "$0"): needs root (unshare, mounts)" >&2; exit 1; fi
    VESK_BENCH_IN_BOX=1 exec unshare --mount --net --pid --fork --mount-proc --propagation private \
      -- "$BASH" "$0" "$@"
  fi
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755 tmpfs /run
  local layers=/run/vesk-bench-layers d
  for d in /etc /var /usr/local; do
    mkdir -p "$layers$d/upper" "$layers$d/work"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$layers$d/upper,workdir=$layers$d/work" "$d"
  done
  # A container's /etc/hosts is often a bind mount that the overlay hides.
  printf '127.0.0.1 localhost\n::1 localhost\n' >/etc/hosts
  rm -rf /var/lib/vesk-agent /etc/vesk-agent
  ip link set lo up
  # The build to measure is the script's first argument.
  agent_bin=$(cd "${1:-build/release}" && pwd)/vesk-agent
  trap bench_cleanup EXIT
}

bench_cleanup() {
  kill "${agent_pid:-}" 2>/dev/null || true
  nginx -s stop 2>/dev/null || true
}

bench_token=bench-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
bench_port=7790

start_agent() {  # binary [extra flags...]; sets agent_pid
  local binary=$1
  shift
  VESK_AGENT_TOKEN=$bench_token "$binary" -listen 127.0.0.1:$bench_port \
    -nginx-conf-dir /etc/nginx/conf.d "$@" >/run/agent.log 2>&1 &
  # shellcheck disable=SC2034  # read by the sourcing script
  agent_pid=$!
  local _
  for _ in $(seq 200); do
    api GET /api/v1/ping >/dev/null 2>&1 && return 0
    sleep 0.02
  done
  echo "the agent did not start: $(cat /run/agent.log)" >&2
  exit 1
}

api() {  # method path [curl args...]: the body on stdout, fails on non-2xx
  local method=$1 path=$2
  shift 2
  curl -sf --noproxy '*' -X "$method" -H "Authorization: Bearer $bench_token" \
    "http://127.0.0.1:$bench_port$path" "$@"
}

# Milliseconds of wall time that a command takes (no process of its own).
elapsed_ms() {
  local t0=$EPOCHREALTIME
  "$@"
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", 1000 * (b - a)}'
}

# Milliseconds of one API request as curl measured it (from connecting to
# the last byte); fails unless the status is 2xx.
api_ms() {  # method path [curl args...]
  local method=$1 path=$2 out
  shift 2
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --noproxy '*' -X "$method" \
    -H "Authorization: Bearer $bench_token" "http://127.0.0.1:$bench_port$path" "$@") || return 1
  awk -v o="$out" 'BEGIN {split(o, f, " "); if (f[1] < 200 || f[1] > 299) exit 1; printf "%.3f\n", 1000 * f[2]}'
}

# The median of the numbers on standard input.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
