#!/bin/bash
# The terminal under quote load on IBKR, in two parts of one run, each measured over 10 s:
#   (a) one active symbol while the simulated gateway moves its market every TICK_MS milliseconds
#       (default 1, the single-symbol storm of bench/ibkr_quote_storm.sh), tmux at 120x30;
#   (b) a watchlist of 50 generated symbols (WL001..WL050, `--extra-symbols 50`), each moving 20
#       times a second (`--tick-ms 50`), tmux at 200x60 so that the watchlist panel has room.
# For each part it prints the terminal's CPU share of one core, its resident memory (VmRSS, MiB),
# the gateway's tickPrice messages a second (from its --tws-record file), and the bytes a second
# the terminal wrote (wchar of /proc/PID/io). wchar counts every write(2)/send(2): the frames it
# draws to the console, its stderr and journal, and its socket writes to the gateway too, which are
# tiny for IBKR (requests only, no per-quote traffic), so the figure is essentially screen output.
# Targets beside the figures: CPU <= 5% of one core, RSS <= 40 MiB.
#
# The measuring windows are measurements; everything before them waits on a condition (the
# simulator's announced port, text on the screen) with a deadline. Figures come from a machine that
# may be shared: run it on a quiet one for numbers to compare.
#
# usage: [TICK_MS=n] bench/watchlist_storm.sh [build dir, default build/default]   (needs tmux, bc)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
sim=$build/sim/tessmoor-sim
tui=$build/tui/tessmoor-tui
for tool in tmux bc; do
  command -v "$tool" >/dev/null || { echo "watchlist_storm: $tool is missing" >&2; exit 1; }
done
if [ ! -x "$sim" ] || [ ! -x "$tui" ]; then
  echo "watchlist_storm: build tessmoor-sim and tessmoor-tui in $build first" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tessmoor-wlstorm.XXXXXX")
socket=tessmoor-wlstorm-$$
sim_pid=""
stop_part() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
}
cleanup() {
  stop_part
  rm -rf "$work"
}
trap cleanup EXIT

screen() { tmux -L "$socket" capture-pane -p 2>/dev/null || true; }

# wait_until SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds or the time is up.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "watchlist_storm: no $what within ${seconds}s" >&2
      return 1
    fi
    sleep 0.1
  done
}
on_screen() { screen | grep -qF -- "$1"; }
quoted() { on_screen "Bid " && on_screen "Ask "; }
announced() { grep -q '^tws ' "$part_dir/sim.out" 2>/dev/null; }
fail_part() {
  echo "--- screen ---" >&2
  screen >&2
  echo "--- terminal stderr (last lines) ---" >&2
  tail -n 20 "$part_dir/tui.err" >&2 2>/dev/null || true
  exit 1
}

# run_part LABEL TICK_MS EXTRA_SYMBOLS WIDTH HEIGHT WATCHED...
run_part() {
  local label=$1 tick_ms=$2 extra=$3 width=$4 height=$5
  shift 5
  local watched=("$@")
  part_dir=$work/part-$extra-$tick_ms
  mkdir -p "$part_dir"

  "$sim" --tws-port 0 --seed 3 --tick-ms "$tick_ms" --extra-symbols "$extra" --tws-record "$part_dir/rec.jsonl" \
    >"$part_dir/sim.out" 2>"$part_dir/sim.err" &
  sim_pid=$!
  wait_until 10 "TWS port announced by the simulator" announced || { cat "$part_dir/sim.err" >&2; exit 1; }
  local addr
  addr=$(sed -n 's/^tws //p' "$part_dir/sim.out" | head -n 1)
  {
    printf '[broker]\nbroker_type = "ibkr"\nbase_url = ""\ngateway_address = "%s"\n' "$addr"
    if [ "${#watched[@]}" -gt 0 ]; then
      printf '\n[watchlist]\nsymbols = ['
      local sep=""
      for s in "${watched[@]}"; do printf '%s"%s"' "$sep" "$s"; sep=", "; done
      printf ']\n'
    fi
  } >"$part_dir/config.toml"

  tmux -L "$socket" new-session -d -x "$width" -y "$height" \
    "$root/scripts/with-keyring $tui --config $part_dir/config.toml 2>$part_dir/tui.err"
  wait_until 20 "connect prompt" on_screen "press c to connect" || fail_part
  tmux -L "$socket" send-keys c
  wait_until 40 "connection" on_screen " CONNECTED" || fail_part
  wait_until 20 "positions" on_screen "Positions" || fail_part
  tmux -L "$socket" send-keys j  # the first position becomes the active symbol
  wait_until 20 "quote of the active symbol" quoted || fail_part
  local panel="no watchlist"
  if [ "${#watched[@]}" -gt 0 ]; then
    # The panel's last row shows once every watched symbol has a row. A terminal without the
    # panel ignores the [watchlist] table: the part is then measured without it, and says so.
    local last=${watched[${#watched[@]} - 1]}
    if wait_until 20 "watchlist panel showing $last" on_screen "$last" 2>/dev/null; then
      panel="watchlist panel shown"
    else
      panel="watchlist panel NOT shown ($last not on screen): measured without it"
    fi
  fi

  local tui_pid
  tui_pid=$(pgrep -n -f "^$tui --config $part_dir/config.toml") || { echo "watchlist_storm: no terminal process" >&2; exit 1; }
  local clk
  clk=$(getconf CLK_TCK)
  cpu_ticks() { awk '{print $14 + $15}' "/proc/$tui_pid/stat"; }
  written() { awk '/^wchar:/ {print $2}' "/proc/$tui_pid/io" 2>/dev/null || echo ""; }
  ticks_sent() { grep -c '"dir":"out".*"fields":\["1"' "$part_dir/rec.jsonl" || true; }

  local t0 s0 n0 w0 t1 s1 n1 w1
  t0=$(cpu_ticks); s0=$(date +%s.%N); n0=$(ticks_sent); w0=$(written)
  sleep 10  # the measuring window
  t1=$(cpu_ticks); s1=$(date +%s.%N); n1=$(ticks_sent); w1=$(written)
  local rss_kib hwm_kib
  rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$tui_pid/status")
  hwm_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$tui_pid/status")

  local span cpu rss hwm rate out
  span=$(echo "scale=3; $s1 - $s0" | bc)
  cpu=$(echo "scale=2; 100 * ($t1 - $t0) / $clk / $span" | bc)
  rss=$(echo "scale=1; $rss_kib / 1024" | bc)
  hwm=$(echo "scale=1; $hwm_kib / 1024" | bc)
  rate=$(echo "($n1 - $n0) / $span" | bc)
  if [ -n "$w0" ] && [ -n "$w1" ]; then out="$(echo "($w1 - $w0) / $span" | bc) B/s"; else out="n/a (/proc/$tui_pid/io unreadable)"; fi
  local cpu_mark rss_mark
  cpu_mark=$([ "$(echo "$cpu <= 5" | bc)" -eq 1 ] && echo ok || echo OVER)
  rss_mark=$([ "$(echo "$rss <= 40" | bc)" -eq 1 ] && echo ok || echo OVER)

  echo "$label ($panel), over $(echo "scale=1; $span / 1" | bc) s:"
  echo "  quote line:              $(screen | grep -m 1 -F 'Bid ' | sed 's/  */ /g')"
  echo "  tessmoor-tui CPU:        $cpu % of one core   (target <= 5%: $cpu_mark)"
  echo "  tessmoor-tui RSS:        $rss MiB, peak $hwm MiB   (target <= 40 MiB: $rss_mark)"
  echo "  gateway tickPrice:       $rate messages/s"
  echo "  tessmoor-tui wrote:      $out"
  tmux -L "$socket" send-keys q
  stop_part
}

run_part "(a) one active symbol, market ticks every ${TICK_MS:-1} ms" "${TICK_MS:-1}" 0 120 30
watched=()
for n in $(seq 1 50); do watched+=("$(printf 'WL%03d' "$n")"); done
run_part "(b) 50 watched symbols, each ticking every 50 ms" 50 50 200 60 "${watched[@]}"
