# Helpers the scripts share; sourced, never run.

# wait_for_port PORT PID [SECONDS]: waits, at most SECONDS (default 10),
# until something listens on TCP port PORT or is bound to UDP port PORT on
# IPv4. Readiness comes from the kernel's socket tables, never from output,
# which is fully buffered when piped. Returns 1 with a line on stderr when
# the time runs out or process PID ends first.
wait_for_port() {
  local hex tries
  hex=$(printf '%04X' "$1")
  tries=$((${3:-10} * 20))
  for _ in $(seq "$tries"); do
    if awk -v p="$hex" '
         FNR > 1 && substr($2, index($2, ":") + 1) == p &&
           (FILENAME ~ /udp$/ || $4 == "0A") { found = 1 }
         END { exit !found }' /proc/net/tcp /proc/net/udp; then
      return 0
    fi
    if ! kill -0 "$2" 2>/dev/null; then
      echo "process $2 ended before port $1 was ready" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "nothing listens on port $1 after ${3:-10} s" >&2
  return 1
}
