#!/usr/bin/env bash
# Two peer endpoints in two network namespaces joined by a veth pair: the one dials the other and
# streams 8 MiB there and back. Exits 77 (skipped) where namespaces cannot be made.
set -euo pipefail
probe=$1
tag="tdp2p$$"
ns_a="${tag}a" ns_b="${tag}b"
work=$(mktemp -d)
listener=""
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null || true
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/netns_lib.sh"
netns_add_or_skip "$ns_a"
ip netns add "$ns_b"
ip link add "${tag}x" netns "$ns_a" type veth peer name "${tag}y" netns "$ns_b"
ip -n "$ns_a" addr add 10.231.0.1/24 dev "${tag}x"
ip -n "$ns_b" addr add 10.231.0.2/24 dev "${tag}y"
for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set lo up; done
ip -n "$ns_a" link set "${tag}x" up
ip -n "$ns_b" link set "${tag}y" up

ip netns exec "$ns_a" "$probe" listen 10.231.0.1 3 >"$work/listener" &
listener=$!
for _ in $(seq 200); do
  grep -q '^READY ' "$work/listener" && break
  kill -0 "$listener" 2>/dev/null || { echo "listener exited"; exit 1; }
  sleep 0.05
done
read -r word port id <"$work/listener"
[ "$word" = READY ] || { echo "listener did not start"; exit 1; }
ip netns exec "$ns_b" "$probe" dial "10.231.0.1:$port" "$id" 8388608 | tee "$work/out"
grep -q "^OK 8388608 bytes via 10.231.0.1:$port" "$work/out"
wait "$listener"
listener=""
