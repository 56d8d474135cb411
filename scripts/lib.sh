# Helpers the scripts share; sourced, never run.

# valid_port TEXT: true when TEXT is a port a receiver can listen at and a
# transmitter reach: digits only, 1 to 65535.
valid_port() {
  [[ $1 =~ ^[0-9]{1,5}$ ]] && [ "$((10#$1))" -ge 1 ] && [ "$((10#$1))" -le 65535 ]
}

# alive PID: true while process PID runs (a zombie has ended).
alive() {
  local stat
  kill -0 "$1" 2>/dev/null && read -r stat 2>/dev/null <"/proc/$1/stat" &&
    [[ ${stat##*) } != Z* ]]
}

# family PID: PID and every process descended from it, one a line.
family() {
  local pids=" $1 " grew=1 stat line pid ppid
  while [ "$grew" = 1 ]; do
    grew=0
    for stat in /proc/[0-9]*/stat; do
      # It may have ended since the glob: its file is gone.
      { read -r line <"$stat"; } 2>/dev/null || continue
      pid=${line%% *}
      # The command name in parentheses may hold blanks: count from its end.
      ppid=${line##*) }
      ppid=${ppid#* }
      ppid=${ppid%% *}
      if [[ $pids == *" $ppid "* && $pids != *" $pid "* ]]; then
        pids+="$pid "
        grew=1
      fi
    done
  done
  printf '%s\n' $pids
}

# holds_port PORT PID: true when PID, or a process descended from it, has
# a socket listening on TCP port PORT or bound to UDP port PORT on IPv4.
holds_port() {
  local hex inodes pid fd
  hex=$(printf '%04X' "$((10#$1))")
  inodes=" $(awk -v p="$hex" '
    FNR > 1 && substr($2, index($2, ":") + 1) == p &&
      (FILENAME ~ /udp$/ || $4 == "0A") { printf "%s ", $10 }' \
    /proc/net/tcp /proc/net/udp)"
  [ "$inodes" != " " ] || return 1
  for pid in $(family "$2"); do
    for fd in /proc/"$pid"/fd/*; do
      [[ $(readlink "$fd" 2>/dev/null) =~ ^socket:\[([0-9]+)\]$ ]] &&
        [[ $inodes == *" ${BASH_REMATCH[1]} "* ]] && return 0
    done
  done
  return 1
}

# wait_for_port PORT PID [SECONDS]: waits, at most SECONDS (default 10),
# until process PID (or one it started, as under timeout) listens on TCP
# port PORT or is bound to UDP port PORT on IPv4. Readiness comes from the
# kernel's socket tables, never from output; a socket of another program
# on that port does not count, so a receiver that failed to bind is never
# taken for ready. Returns 1 with a
# line on stderr when the time runs out or process PID ends first.
wait_for_port() {
  local deadline
  deadline=$((${EPOCHREALTIME/[.,]/} + ${3:-10} * 1000000))
  while :; do
    if ! alive "$2"; then
      echo "process $2 ended before port $1 was ready" >&2
      return 1
    fi
    if holds_port "$1" "$2"; then
      return 0
    fi
    if [ "${EPOCHREALTIME/[.,]/}" -ge "$deadline" ]; then
      echo "process $2 does not listen on port $1 after ${3:-10} s" >&2
      return 1
    fi
    sleep 0.05
  done
}

# take_port NAME: sets NAME to a port free for TCP and UDP on loopback,
# outside the range the system hands out for outgoing connections, and
# locks it for as long as this shell runs, as the Python tests' free_port
# does; no test that runs at once picks it. Not for $(...): the lock would
# end with the subshell.
take_port() {
  local _low _high _port _fd _tries=0 _dir=${TMPDIR:-/tmp}/wrex-test-ports
  read -r _low _high </proc/sys/net/ipv4/ip_local_port_range
  mkdir -p "$_dir"
  while [ "$_tries" -lt 200 ]; do
    _tries=$((_tries + 1))
    _port=$((10000 + (RANDOM * 32768 + RANDOM) % (_low - 10000)))
    exec {_fd}>>"$_dir/$_port"
    if flock -n "$_fd" && python3 -c '
import socket, sys
for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", int(sys.argv[1])))' "$_port" 2>/dev/null; then
      printf -v "$1" '%s' "$_port"
      return 0
    fi
    exec {_fd}>&-
  done
  echo "take_port: no free port" >&2
  return 1
}
