#!/usr/bin/env bash
# Runs the README's example "two daemons on one machine" as a user pastes it: its first shell
# block pairs two daemons through the rendezvous program; its second copies a text on A, which
# must then be on B's clipboard. Exits 77 (skipped) when a tool or a fixed port it uses is not
# available (the example picks free displays itself).
#   readme_pairing.sh README BUILD_DIR
set -uo pipefail
readme=${1:?README.md}
build=${2:?build directory}

for tool in Xvfb xclip curl; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
for port in 7845 42716 42717; do
  (exec 3<> /dev/tcp/127.0.0.1/$port) 2> /dev/null && { echo "skipped: port $port is in use"; exit 77; }
done
# The API ports lie in the kernel's range of ports for outgoing connections: one the tests before
# this one opened and closed from such a port stays in TIME_WAIT for a minute and keeps a listener
# off it. Wait until no socket holds them.
held() {
  awk 'NR > 1 { split($2, a, ":"); if (a[2] == "1EA5" || a[2] == "A6DC" || a[2] == "A6DD") found = 1 }
       END { exit !found }' /proc/net/tcp /proc/net/tcp6 2> /dev/null
}
for _ in $(seq 1 150); do held || break; sleep 1; done
held && { echo "skipped: a socket still holds port 7845, 42716 or 42717"; exit 77; }

# The shell blocks after the example's heading, in order.
blocks=$(mktemp -d)
awk -v dir="$blocks" '
  /^### Example: two daemons on one machine/ { on = 1; next }
  on && /^## / { exit }
  on && /^```sh$/ { n++; f = dir "/" n ".sh"; inside = 1; next }
  inside && /^```$/ { inside = 0; next }
  inside { print > f }
' "$readme"
[ -s "$blocks/1.sh" ] && [ -s "$blocks/2.sh" ] || { echo "the README example was not found"; exit 1; }

# A home of its own, and the build directory where the example expects it.
home=$(mktemp -d)
ln -s "$(cd "$build" && pwd)" "$home/build"
out=$home/session.out
(
  cd "$home"
  export HOME=$home
  unset XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS TD_PROFILE TD_LOG TD_RELAY_URLS TD_LAN_DISCOVERY
  export OTEL_BLRP_SCHEDULE_DELAY=3600000
  trap 'kill $(jobs -p) 2> /dev/null; wait' EXIT
  set -x
  source "$blocks/1.sh"
  set +x
  echo "---- copy"
  # The copy's reading waits in the example; here B's clipboard is polled instead.
  grep -v '^sleep' "$blocks/2.sh" | grep -v 'xclip -selection clipboard -o' > "$blocks/copy.sh"
  source "$blocks/copy.sh"
  expected=$(grep -o '"[^"]*" | DISPLAY=\$DA' "$blocks/2.sh" | sed 's/^"\([^"]*\)".*/\1/')
  for _ in $(seq 1 300); do
    got=$(DISPLAY=$DB timeout 5 xclip -selection clipboard -o 2> /dev/null)
    [ "$got" = "$expected" ] && { echo "B's clipboard: $got"; break; }
    sleep 0.2
  done
  echo "---- daemon a"; tail -n 20 "$W/a.log"
  echo "---- daemon b"; tail -n 20 "$W/b.log"
  rm -rf "$W"
) > "$out" 2>&1
cat "$out"

status=0
grep -q '"deviceName":"B"' "$out" || { echo "FAILED: A does not list B"; status=1; }
grep -q '"deviceName":"A"' "$out" || { echo "FAILED: B does not list A"; status=1; }
grep -q "^B's clipboard: hello from A" "$out" || { echo "FAILED: the copy on A did not reach B"; status=1; }
rm -rf "$blocks" "$home"
[ $status = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
