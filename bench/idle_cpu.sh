#!/bin/bash
# Idle CPU of a connected terminal: the simulator's market moves at its default pace (a tick every
# 500 ms), the terminal shows its first account at the default refresh, and nobody presses a key.
# For each broker it prints the terminal's CPU share of one core over 20 s, beside `top` refreshing
# every second in the same run (a console program that redraws live figures, as a reference).
#
# usage: bench/idle_cpu.sh [build dir, default build/default]   (needs tmux, bc)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
sim=$build/sim/tessmoor-sim
tui=$build/tui/tessmoor-tui
work=$(mktemp -d "${TMPDIR:-/tmp}/tessmoor-idle.XXXXXX")
socket=tessmoor-idle-$$
sim_pid=""
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --dxtrade-port 0 --tws-port 0 --seed 3 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^tws ' "$work/sim.out" 2>/dev/null && grep -q '^dxtrade ' "$work/sim.out" && break; sleep 0.1; done
tws=$(sed -n 's/^tws //p' "$work/sim.out" | head -n 1)
dx=$(sed -n 's/^dxtrade //p' "$work/sim.out" | head -n 1)
[ -n "$tws" ] && [ -n "$dx" ] || { echo "the simulator announced no ports" >&2; exit 1; }
cat >"$work/ibkr.toml" <<TOML
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "$tws"
TOML
cat >"$work/dxtrade.toml" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "$dx"
login_command = ["printf", "demo\\\\ndemo\\\\n"]
TOML

clk=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
for broker in dxtrade ibkr; do
  tmux -L "$socket" new-session -d -s "$broker" -x 120 -y 30 \
    "HOME=$work $root/scripts/with-keyring $tui --config $work/$broker.toml 2>$work/$broker.err"
  sleep 2
  tmux -L "$socket" send-keys -t "$broker" c
  for _ in $(seq 150); do tmux -L "$socket" capture-pane -p -t "$broker" | grep -q "CONNECTED" && break; sleep 0.1; done
  sleep 3
  tmux -L "$socket" new-session -d -s "top-$broker" -x 120 -y 30 "top -d 1"
  sleep 1
  tui_pid=$(pgrep -n -f "^$tui --config $work/$broker.toml")
  top_pid=$(pgrep -n -f "^top -d 1")
  t0=$(cpu_ticks "$tui_pid"); r0=$(cpu_ticks "$top_pid"); s0=$(date +%s.%N)
  sleep 20
  t1=$(cpu_ticks "$tui_pid"); r1=$(cpu_ticks "$top_pid"); s1=$(date +%s.%N)
  tmux -L "$socket" capture-pane -p -t "$broker" | sed -n 1p
  echo "$broker: tessmoor-tui $(echo "scale=2; 100 * ($t1 - $t0) / $clk / ($s1 - $s0)" | bc) % of one core, top -d 1 $(echo "scale=2; 100 * ($r1 - $r0) / $clk / ($s1 - $s0)" | bc) % over $(echo "scale=1; ($s1 - $s0) / 1" | bc) s"
  tmux -L "$socket" kill-session -t "top-$broker"
  tmux -L "$socket" send-keys -t "$broker" q
  sleep 1
done
