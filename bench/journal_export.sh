#!/bin/bash
# Journal export against the sqlite3 shell: a journal of ROWS orders (default 100,000, each with
# its raw JSON as the terminal writes it), exported as CSV by `tessmoor-tui journal export` and by
# `sqlite3 -csv -header` (the same table, the same order), RUNS times each, taking turns so that a
# machine slowing down hurts both alike. Prints each one's median wall time and their ratio
# (target: the export within 2x of sqlite3), and checks that both wrote every row.
#
# usage: [ROWS=n] [RUNS=n] bench/journal_export.sh [build dir, default build/default]   (needs sqlite3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
tui=$build/tui/tessmoor-tui
rows=${ROWS:-100000}
runs=${RUNS:-7}
work=$(mktemp -d "${TMPDIR:-/tmp}/tessmoor-export.XXXXXX")
trap 'rm -rf "$work"' EXIT
db=$work/orders.db

# The orders table exactly as the journal creates it, schema version 1 with its sends table.
sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT NULL DEFAULT (datetime('now')),
  account_id TEXT, order_id TEXT, order_chain_id TEXT, version INTEGER, instrument TEXT, side TEXT,
  order_type TEXT, status TEXT, final_status INTEGER, quantity REAL, limit_price REAL,
  average_price REAL, filled_quantity REAL, tif TEXT, issue_time TEXT, transaction_time TEXT,
  raw_json TEXT, UNIQUE(order_id, version));
CREATE TABLE sends (id INTEGER PRIMARY KEY AUTOINCREMENT, sent_at INTEGER NOT NULL,
  answered_at INTEGER NOT NULL, source TEXT NOT NULL, broker TEXT, account TEXT, symbol TEXT,
  side TEXT, order_type TEXT, tif TEXT, quantity REAL, price REAL, bid REAL, ask REAL, last REAL,
  outcome TEXT NOT NULL, answer TEXT, broker_order_id TEXT, fill_price REAL,
  filled_quantity REAL, slippage REAL, slippage_money REAL);
PRAGMA user_version = 1;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO orders (account_id, order_id, order_chain_id, version, instrument, side, order_type, status,
  final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, transaction_time, raw_json)
SELECT 'default:DEMO1', CAST(500000 + i AS TEXT), CAST(500000 + i AS TEXT), 1 + i % 3,
  CASE i % 4 WHEN 0 THEN 'AAPL' WHEN 1 THEN 'MSFT' WHEN 2 THEN 'EURUSD' ELSE 'TSLA' END,
  CASE i % 2 WHEN 0 THEN 'BUY' ELSE 'SELL' END, 'LIMIT', 'FILLED', 1, 1 + i % 100,
  100 + (i % 997) / 100.0, 100 + (i % 991) / 100.0, 1 + i % 100, 'DAY',
  strftime('%Y-%m-%dT%H:%M:%SZ', 1765800000 + i, 'unixepoch'),
  strftime('%Y-%m-%dT%H:%M:%SZ', 1765800000 + i, 'unixepoch'),
  json_object('account', 'default:DEMO1', 'orderId', 500000 + i, 'orderChainId', 500000 + i,
              'version', 1 + i % 3, 'instrument', 'AAPL', 'side', 'BUY', 'type', 'LIMIT',
              'status', 'FILLED', 'finalStatus', json('true'), 'quantity', 1 + i % 100,
              'limitPrice', 100 + (i % 997) / 100.0, 'averagePrice', 100 + (i % 991) / 100.0,
              'filledQuantity', 1 + i % 100, 'tif', 'DAY', 'text', 'note, with "quotes"',
              'issueTime', strftime('%Y-%m-%dT%H:%M:%SZ', 1765800000 + i, 'unixepoch'))
FROM n;
SQL

ours() { "$tui" journal export --journal "$db" --out "$work/ours.csv"; }
theirs() { sqlite3 -csv -header "$db" 'SELECT * FROM orders ORDER BY id' >"$work/theirs.csv"; }
seconds() { local start end; start=$(date +%s%N); "$@"; end=$(date +%s%N); echo $(((end - start) / 1000)); }

ours; theirs  # warm the page cache for both
# Both quote by RFC 4180, sqlite3 a little more eagerly (also fields with a space), so the files
# are compared by their rows: one line each, since no field here holds a line break.
lines_ours=$(wc -l <"$work/ours.csv")
lines_theirs=$(wc -l <"$work/theirs.csv")
if [ "$lines_ours" -ne "$lines_theirs" ] || [ "$lines_ours" -ne $((rows + 1)) ]; then
  echo "the exports differ: $lines_ours lines against sqlite3's $lines_theirs (expected $((rows + 1)))" >&2
  exit 1
fi
a=() b=()
for _ in $(seq "$runs"); do
  a+=("$(seconds ours)")
  b+=("$(seconds theirs)")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
ma=$(median "${a[@]}")
mb=$(median "${b[@]}")
bytes=$(stat -c %s "$work/ours.csv")
echo "journal export of $rows orders: $bytes bytes of CSV ($(stat -c %s "$work/theirs.csv") from sqlite3), $lines_ours lines each"
printf 'tessmoor-tui journal export  median %8.1f ms over %d runs\n' "$(echo "$ma / 1000" | bc -l)" "$runs"
printf 'sqlite3 -csv -header         median %8.1f ms over %d runs\n' "$(echo "$mb / 1000" | bc -l)" "$runs"
printf 'ratio export / sqlite3       %.2f (target: at most 2.00)\n' "$(echo "$ma / $mb" | bc -l)"
