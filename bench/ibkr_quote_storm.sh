#!/bin/bash
# Quote storm on IBKR: the simulated gateway moves its market every TICK_MS milliseconds (default
# 1: about 1,000 quote moves a second, each a bid and an ask tick; TICK_MS=2 gives about 1,000
# ticks a second) while the terminal, connected through the IBKR connector, shows one symbol.
# Prints the gateway's tick rate for the symbol and the terminal's CPU share of one core over 10 s
# (target: under 5%).
#
# usage: [TICK_MS=n] bench/ibkr_quote_storm.sh [build dir, default build/default]   (needs tmux, bc)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
sim=$build/sim/tessmoor-sim
tui=$build/tui/tessmoor-tui
work=$(mktemp -d "${TMPDIR:-/tmp}/tessmoor-storm.XXXXXX")
socket=tessmoor-storm-$$
sim_pid=""
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --tws-port 0 --seed 3 --tick-ms "${TICK_MS:-1}" --tws-record "$work/rec.jsonl" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^tws ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
addr=$(sed -n 's/^tws //p' "$work/sim.out" | head -n 1)
[ -n "$addr" ] || { echo "the simulator announced no TWS port" >&2; exit 1; }
cat >"$work/config.toml" <<TOML
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "$addr"
TOML

tmux -L "$socket" new-session -d -x 120 -y 30 "$root/scripts/with-keyring $tui --config $work/config.toml 2>$work/tui.err"
sleep 2
tmux -L "$socket" send-keys c
sleep 4
tmux -L "$socket" send-keys j  # the first position becomes the active symbol
sleep 3
tui_pid=$(pgrep -n -f "^$tui --config $work/config.toml")
clk=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$tui_pid/stat"; }
ticks_sent() { grep -c '"dir":"out".*"fields":\["1"' "$work/rec.jsonl" || true; }
t0=$(cpu_ticks); s0=$(date +%s.%N); n0=$(ticks_sent)
sleep 10
t1=$(cpu_ticks); s1=$(date +%s.%N); n1=$(ticks_sent)
tmux -L "$socket" capture-pane -p | sed -n 6p
echo "gateway tickPrice messages/s: $(echo "($n1 - $n0) / ($s1 - $s0)" | bc)"
echo "tessmoor-tui CPU: $(echo "scale=2; 100 * ($t1 - $t0) / $clk / ($s1 - $s0)" | bc) % of one core over $(echo "scale=1; ($s1 - $s0) / 1" | bc) s (target: under 5%)"
tmux -L "$socket" send-keys q
