#!/usr/bin/env bash
# Local-network discovery in two network namespaces joined by a veth pair: B restarts on a new
# port; A, which holds only B's old address, reaches B once B's announcement arrives. Forged,
# replayed and stale announcements change nothing. All traffic stays inside the namespaces.
# Exits 77 (skipped) where namespaces cannot be made.
set -euo pipefail
probe=$1
tag="tdds$$"
ns_a="${tag}a" ns_b="${tag}b"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until `file` has a line matching `pattern`, while `pid` lives.
wait_for() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 600); do
    grep -q -- "$pattern" "$file" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "process exited before \"$pattern\":"; cat "$file"; exit 1; }
    sleep 0.05
  done
  echo "timed out waiting for \"$pattern\":"; cat "$file"; exit 1
}

source "$(dirname "$0")/netns_lib.sh"
netns_add_or_skip "$ns_a"
ip netns add "$ns_b"
ip link add "${tag}x" netns "$ns_a" type veth peer name "${tag}y" netns "$ns_b"
ip -n "$ns_a" addr add 10.232.0.1/24 dev "${tag}x"
ip -n "$ns_b" addr add 10.232.0.2/24 dev "${tag}y"
for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set lo up; done
ip -n "$ns_a" link set "${tag}x" up
ip -n "$ns_b" link set "${tag}y" up
# `ip netns exec` runs the probe in its own process, so `$!` is the probe's pid.
in_b() { ip netns exec "$ns_b" "$probe" "$@"; }

# B's first run: the address A has stored.
ip netns exec "$ns_b" "$probe" disco-listen 0.0.0.0 2 >"$work/b1" &
b1=$!; pids+=("$b1")
wait_for "$work/b1" '^READY ' "$b1"
read -r _ port1 id <"$work/b1"
kill "$b1"; wait "$b1" 2>/dev/null || true

ip netns exec "$ns_a" "$probe" disco-watch "10.232.0.2:$port1" "$id" >"$work/a" &
a=$!; pids+=("$a")
wait_for "$work/a" '^STALE ' "$a"

# B again, on another port.
ip netns exec "$ns_b" "$probe" disco-listen 0.0.0.0 2 >"$work/b2" &
b2=$!; pids+=("$b2")
wait_for "$work/b2" '^READY ' "$b2"
read -r _ port2 id2 <"$work/b2"
[ "$id2" = "$id" ] || { echo "B changed its id"; exit 1; }
[ "$port2" != "$port1" ] || { echo "B came back on its old port; nothing to discover"; exit 1; }
wait_for "$work/a" "^OK via 10.232.0.2:$port2\$" "$a"

# B's id signed by another key; an older announcement of B's; one outside the time window; then a
# genuine fresh one, which tells that A has read those before it.
in_b disco-send 10.232.0.2 9 2 0 10.232.0.2:1111 >/dev/null
in_b disco-send 10.232.0.2 2 2 -5000 10.232.0.2:2222 >/dev/null
in_b disco-send 10.232.0.2 2 2 -600000 10.232.0.2:3333 >/dev/null
in_b disco-send 10.232.0.2 2 2 1000 10.232.0.2:4444 >/dev/null
wait_for "$work/a" '^BOOK .*10.232.0.2:4444' "$a"
cat "$work/a"
if grep -qE ':(1111|2222|3333)\b' "$work/a"; then
  echo "a forged, replayed or stale announcement reached the address book"
  exit 1
fi
echo "OK"
