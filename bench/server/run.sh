#!/usr/bin/env bash
# Server benchmark: chatmsg2 poll throughput and p99 with wrk at 1, 8 and 64 connections,
# provider token → chatmsg2 latency, and RSS after a soak of 8 concurrent streaming replies.
# usage: run.sh <TovakServer> <server_bench_provider> [soak seconds, default $SOAK_SECONDS or 600]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SERVER=$1
PROVIDER=$2
SOAK=${3:-${SOAK_SECONDS:-600}}
SALT=$(cat "$HERE/../../protocol/request-salt.txt")
WORK=$(mktemp -d /tmp/tovak-server-bench-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

PORT=$(free_port)
# The benchmark speaks as a page outside the Host, with an empty request key.
XDG_DATA_HOME=$WORK HOME=$WORK TOVAK_SERVER_PORT=$PORT TOVAK_ACCEPT_EMPTY_MK=1 "$SERVER" "" &
SERVER_PID=$!
PIDS+=("$SERVER_PID")
start_provider() {  # port tokens interval_ms
  "$PROVIDER" "$1" "$2" "$3" &
  PIDS+=("$!")
}
FAST_PORT=$(free_port); start_provider "$FAST_PORT" 100 40
SOAK_PORT=$(free_port); start_provider "$SOAK_PORT" 500 20
IDLE_PORT=$(free_port); start_provider "$IDLE_PORT" 1 600000
sleep 1

py() { (cd "$HERE" && python3 - "$@"); }

# A finished reply (answered at once) and a reply that stays empty (polls are held).
read -r DONE_MID IDLE_MID < <(py "$PORT" "$SALT" "$FAST_PORT" "$IDLE_PORT" <<'PY'
import sys, time
from page_client import Page, follow
port, salt, fast, idle = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
page = Page(port, "", salt)
form = {"apikey": "", "textmodel": "bench", "textthink": "1"}
page.apis(dict(form, baseurl=f"http://127.0.0.1:{fast}/v1"))
done = page.salted(f"done-{time.time()}")
page.chat(done, "bench"); follow(page, done)
page.apis(dict(form, baseurl=f"http://127.0.0.1:{idle}/v1"))
idle_mid = page.salted(f"idle-{time.time()}")
page.chat(idle_mid, "bench")
print(done, idle_mid)
PY
)

declare -A P99_MS
run_wrk() {  # label mid connections [mean gap between a connection's polls, ms]
  local threads=2; [ "$3" -eq 1 ] && threads=1
  local out p99
  # The key is empty: the server runs with TOVAK_ACCEPT_EMPTY_MK=1.
  out=$(POLL_GAP_MS=${4:-0} wrk -t"$threads" -c"$3" -d10s --latency -s "$HERE/poll.lua" \
    "http://127.0.0.1:$PORT/v0/chat/chatmsg2?mid=$2&len=0&mk=")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  P99_MS["$1/$3"]=$(to_ms "$p99")
  printf '%-28s %3s conn: %10s req/s, p99 %s\n' "$1" "$3" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$p99"
}
to_ms() {  # wrk's "784.12ms" / "630.00us" / "1.20s" → milliseconds
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[0-9]s$/) v *= 1000; print v }'
}
ratio() {  # label
  awk -v a="${P99_MS[$1/64]}" -v b="${P99_MS[$1/8]}" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }'
}

echo "== chatmsg2 polls (wrk, 10 s each)"
for c in 1 8 64; do run_wrk "finished reply (answered)" "$DONE_MID" "$c"; done
for c in 1 8 64; do run_wrk "nothing new (held ~1 s)" "$IDLE_MID" "$c"; done
echo "p99 at 64 connections / p99 at 8 (answered polls): $(ratio "finished reply (answered)")x" \
  "(${P99_MS["finished reply (answered)/64"]} ms / ${P99_MS["finished reply (answered)/8"]} ms)"
# Back-to-back polls keep both counts at the machine's limit, where the mean latency is simply
# connections / throughput (Little's law): 8x apart at 64 connections whatever the server does.
# The same offered rate spread over 8 or 64 connections shows what the count itself costs.
# wrk counts a slow answer also for the polls it held back (its coordinated-omission
# correction), so the 64 first polls of a run, if their connections wait to be admitted, weigh
# about 1% of it: the burst row below shows that wait by itself.
echo "== the same offered load over 8 and 64 connections (random gaps, mean 1 ms per connection at 8, 8 ms at 64)"
run_wrk "same load (answered)" "$DONE_MID" 8 1
run_wrk "same load (answered)" "$DONE_MID" 64 8
echo "p99 at 64 connections / p99 at 8 (same load): $(ratio "same load (answered)")x" \
  "(${P99_MS["same load (answered)/64"]} ms / ${P99_MS["same load (answered)/8"]} ms)"

echo "== connections opened together (each one's first poll waits for those admitted before it)"
python3 "$HERE/connection_burst.py" "$PORT" 64 5 "/v0/chat/chatmsg2?mid=$DONE_MID&len=0&mk="

echo "== answered polls on 8 connections while 64 idle kept-alive connections stay open"
python3 "$HERE/idle_connections.py" "$PORT" 64 "$WORK/idle-ready" >/dev/null &
IDLE_HOLDER_PID=$!
PIDS+=("$IDLE_HOLDER_PID")
until [ -e "$WORK/idle-ready" ]; do sleep 0.1; done
run_wrk "beside 64 idle connections" "$DONE_MID" 8
kill "$IDLE_HOLDER_PID" 2>/dev/null || true

echo "== provider token -> chatmsg2 answer (plain chat, a poll always outstanding, 5 replies x 100 tokens, 40 ms apart)"
(cd "$HERE" && python3 measure.py latency "$PORT" "" "$SALT" "http://127.0.0.1:$FAST_PORT/v1")

echo "== soak"
(cd "$HERE" && python3 measure.py soak "$PORT" "" "$SALT" "http://127.0.0.1:$SOAK_PORT/v1" "$SOAK" "$SERVER_PID")
