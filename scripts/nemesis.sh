#!/usr/bin/env bash
# A nemesis run: the production set-up on this host under a steady load, faults drawn at random
# from a seed, and a checker that reads what was sent and answered and the final Redis state.
#   scripts/nemesis.sh [--seed N] [--minutes M] [--mean-gap S] [--build DIR] [--runs DIR]
#
# Two instances (single active consumer, SEQUENCE_KEY, WAIT_REPLICAS=1, each in a network
# namespace of its own) on one broker, a Redis master with one replica and three sentinels.
# Faults: kill -9 and SIGSTOP of an instance, the Redis master, a sentinel or the broker; the
# broker closing an instance's connections; an instance cut off from Redis or from the broker
# (the link of its namespace down); the reader of an instance's log stopped. The last minute
# has none. Exit status 1 when the checker finds anything lost, stale or unanswered; 77 when
# this host cannot run it (not root, no network namespaces, no python3-pika).
# The run folder (under --runs, default nemesis-runs/) keeps the schedule, the history, the
# faults with their times and, per fault, the instances' log lines around it.
set -euo pipefail
cd "$(dirname "$0")/.."
seed=$((RANDOM * 32768 + RANDOM)) minutes=10 mean_gap=8 build= runs=$PWD/nemesis-runs
while [ $# -gt 0 ]; do
  case $1 in
    --seed) seed=$2 ;;
    --minutes) minutes=$2 ;;
    --mean-gap) mean_gap=$2 ;;
    --build) build=$2 ;;
    --runs) runs=$2 ;;
    *) echo "usage: $0 [--seed N] [--minutes M] [--mean-gap S] [--build DIR] [--runs DIR]" >&2; exit 2 ;;
  esac
  shift 2
done
py=/usr/bin/python3  # Debian's, with python3-pika
[ "$(id -u)" = 0 ] || { echo "skipped: network namespaces need root"; exit 77; }
if [ -z "$build" ]; then
  scripts/deps.sh
  scripts/build.sh >/dev/null
  build=build
fi
$py -c 'import pika' 2>/dev/null || { echo "skipped: no python3-pika (scripts/deps.sh installs it)"; exit 77; }
# ip netns exec makes / a slave mount first, which a chroot's root (no mount point) refuses.
# ip netns add also mounts /run/netns on itself the first time, which is undone when skipping
# (in a chroot the mount would outlive it, in the host's table).
probe_ns=nemesis-probe-$$
netns_mounted=
mountpoint -q /run/netns 2>/dev/null && netns_mounted=1
unmount_netns() { [ -n "$netns_mounted" ] || umount /run/netns 2>/dev/null || true; }
if ! ip netns add "$probe_ns" 2>/dev/null; then
  unmount_netns
  echo "skipped: cannot make a network namespace here"
  exit 77
fi
err=$(ip netns exec "$probe_ns" true 2>&1) || {
  ip netns del "$probe_ns"
  unmount_netns
  echo "skipped: cannot run in a network namespace here (${err//$'\n'/ }; a chroot's root is no mount point)"
  exit 77
}
ip netns del "$probe_ns"
build=$(cd "$build" && pwd)
. scripts/redis_local.sh
. scripts/rabbit_local.sh
localhost_resolves

run=$runs/seed-$seed-$(date +%Y%m%d-%H%M%S)
mkdir -p "$run"
: >"$run/faults.log"
work=$(mktemp -d)
here=$(dirname "$0")/nemesis
# Servers listen on loopback and on two addresses of lo that the namespaces are routed to: one
# for Redis and its sentinels, one for the broker. An octet of the run's own keeps runs apart.
net=$(($$ % 240 + 10))
while ip -o addr show dev lo | grep -q "198\.19\.$net\.1/"; do net=$(((net + 1) % 240 + 10)); done
redis_ip=198.19.$net.1 broker_ip=198.19.$net.2
echo "seed $seed, $minutes minutes, run folder $run" | tee "$run/summary.txt"

jobs_to_end=()
cleanup() {
  local p f
  set +e
  for p in "${jobs_to_end[@]}"; do kill "$p" 2>/dev/null; done
  for f in "$work"/*.pid "$work"/*/redis.pid "$work"/*.reader; do
    [ -f "$f" ] && { kill -CONT "$(cat "$f")"; kill -9 "$(cat "$f")"; } 2>/dev/null
  done
  kill -CONT "$(cat "$work/rabbit/rabbit.pid" 2>/dev/null)" 2>/dev/null
  stop_rabbit "$work/rabbit"
  stop_rabbit_epmd "$work/epmd"
  for n in a b; do ip netns del "nem$net-$n" 2>/dev/null; done
  ip addr del "$redis_ip/32" dev lo 2>/dev/null
  ip addr del "$broker_ip/32" dev lo 2>/dev/null
  for f in "$work"/*/redis.log "$work"/*/sentinel.conf; do
    [ -f "$f" ] && cp "$f" "$run/$(basename "$(dirname "$f")")-$(basename "$f")"
  done
  tail -n 2000 "$work/rabbit/log/rabbit.log" >"$run/rabbit.log" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

# --- the network: per instance, one veth pair towards Redis and one towards the broker
ip addr add "$redis_ip/32" dev lo
ip addr add "$broker_ip/32" dev lo
link() {  # instance side-index: the host end of its link (r: Redis, b: broker)
  echo "nm$net$1$2"
}
i=0
for n in a b; do
  ns=nem$net-$n
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  for side in r b; do
    host=198.18.$net.$((i * 4 + 1)) inside=198.18.$net.$((i * 4 + 2))
    ip link add "$(link "$n" "$side")" type veth peer name "in$side" netns "$ns"
    ip addr add "$host/30" dev "$(link "$n" "$side")"
    ip link set "$(link "$n" "$side")" up
    ip -n "$ns" addr add "$inside/30" dev "in$side"
    ip -n "$ns" link set "in$side" up
    target=$redis_ip
    [ "$side" = b ] && target=$broker_ip && echo "$inside" >"$work/$n.broker-peer"
    ip -n "$ns" route add "$target/32" via "$host"
    i=$((i + 1))
  done
done

# --- the broker (it boots while Redis starts)
rabbit_port=$(free_port)
epmd_port=$(free_port_other_than "$rabbit_port")
start_rabbit_epmd "$epmd_port" "$work/epmd"
broker_conf="listeners.tcp.nemesis = $broker_ip:$rabbit_port
loopback_users = none"
start_broker() {
  RABBIT_OWNER_PID=$$ RABBIT_EPMD_PORT=$epmd_port RABBIT_EXTRA_CONF=$broker_conf start_rabbit "$rabbit_port" "$work/rabbit"
}
start_broker >"$work/broker-start.out" 2>&1 &
broker_job=$!

# --- Redis: a master, a replica, three sentinels; append-only files, so a killed server comes
# back with what it had (its writes are in the file before it answers them)
redis_ports=() sentinel_ports=()
for n in 0 1; do
  redis_ports+=("$(free_port_other_than "$rabbit_port" "$epmd_port" "${redis_ports[@]}")")
  mkdir -p "$work/r$n"
  {
    printf 'port %s\nbind 127.0.0.1 %s\ndir %s\n' "${redis_ports[$n]}" "$redis_ip" "$work/r$n"
    printf 'daemonize yes\npidfile %s/redis.pid\nlogfile %s/redis.log\n' "$work/r$n" "$work/r$n"
    printf 'save ""\nappendonly yes\nprotected-mode no\nreplica-announce-ip %s\n' "$redis_ip"
    [ "$n" = 0 ] || printf 'replicaof %s %s\n' "$redis_ip" "${redis_ports[0]}"
  } >"$work/r$n/redis.conf"
  redis-server "$work/r$n/redis.conf"
done
for n in 0 1 2; do
  sentinel_ports+=("$(free_port_other_than "$rabbit_port" "$epmd_port" "${redis_ports[@]}" "${sentinel_ports[@]}")")
  mkdir -p "$work/s$n"
  printf 'port %s\nbind 127.0.0.1 %s\nprotected-mode no\nsentinel announce-ip %s\ndaemonize yes\npidfile %s/redis.pid\nlogfile %s/redis.log\n' \
    "${sentinel_ports[$n]}" "$redis_ip" "$redis_ip" "$work/s$n" "$work/s$n" >"$work/s$n/sentinel.conf"
  printf 'sentinel monitor store %s %s 2\nsentinel down-after-milliseconds store 1000\nsentinel failover-timeout store 5000\n' \
    "$redis_ip" "${redis_ports[0]}" >>"$work/s$n/sentinel.conf"
  redis-server "$work/s$n/sentinel.conf" --sentinel
done
master_port() {  # the master's port as the first sentinel that answers names it
  local s
  for s in "${sentinel_ports[@]}"; do
    timeout 2 redis-cli -p "$s" sentinel get-master-addr-by-name store 2>/dev/null | tail -1 | grep -x '[0-9]*' && return 0
  done
  return 1
}
wait_until() {  # seconds command...
  local limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.3
  done
}
replica_online() { redis-cli -p "${redis_ports[0]}" info replication | grep -q 'state=online'; }
wait_until 30 replica_online || { echo "the replica did not come online"; exit 1; }
wait "$broker_job" || { cat "$work/broker-start.out"; exit 1; }
uri="amqp://guest:guest@127.0.0.1:$rabbit_port/"
"$build/corvel-send" -c /dev/null --uri "$uri" --declare-exchange norva.auth --declare-exchange norva.api >/dev/null

# --- the instances, each in its namespace, its log (stderr-json) read through a pipe we can stop
for n in a b; do
  cat >"$work/$n.ini" <<INI
[GENERAL_SETTINGS]
LOG_TARGET=stderr-json
LOG_LEVEL=INFORM
[AMQP_SETTINGS]
R_LOGIN=amqp://guest:guest@$broker_ip:$rabbit_port/
R_QUEUE=nemesis.cmd
R_BINDINGS="norva.auth:clients.devices, norva.auth:device.parameters"
R_QUEUE_DURABLE=true
R_QUEUE_ARGUMENTS="x-queue-type=quorum, x-single-active-consumer=true"
[REDIS_SETTINGS]
SENTINELS="$redis_ip:${sentinel_ports[0]}, $redis_ip:${sentinel_ports[1]}, $redis_ip:${sentinel_ports[2]}"
SENTINEL_MASTER=store
WAIT_REPLICAS=1
SEQUENCE_KEY=corvel:sequence
INI
done
start_instance() {  # name: as a supervisor would, with a fresh pipe and reader for its log
  local fifo
  fifo=$(mktemp -u "$work/$1.fifo.XXXXXX")
  mkfifo "$fifo"
  cat "$fifo" >>"$run/$1.log" &
  echo $! >"$work/$1.reader"
  disown $!
  ip netns exec "nem$net-$1" "$build/corvel" -c "$work/$1.ini" 2>"$fifo" &
  echo $! >"$work/$1.pid"
  disown $!
}
consuming() { grep -q '"message":"consume"' "$run/$1.log"; }
for n in a b; do
  start_instance "$n"
  wait_until 30 consuming "$n" || { echo "instance $n did not consume"; tail -5 "$run/$n.log"; exit 1; }
done

. "$here/faults.sh"

# --- the load and the faults
$py "$here/schedule.py" --seed "$seed" --minutes "$minutes" --mean-gap "$mean_gap" >"$run/schedule.txt"
echo "fault schedule (start s, duration s, kind, target):"
sed 's/^/  /' "$run/schedule.txt"
send_seconds=$(((minutes * 60) - 40))
$py "$here/load.py" --port "$rabbit_port" --seed "$seed" --history "$run/history.jsonl" \
  --send-seconds "$send_seconds" --answer-seconds 90 &
load=$!
jobs_to_end+=("$load")
t0=$(date +%s.%N)
n=0
while read -r start duration kind target; do
  n=$((n + 1))
  run_fault "$n" "$start" "$duration" "$kind" "$target" &
  jobs_to_end+=($!)
done <"$run/schedule.txt"
wait "$load" || true
# Every fault has healed a minute before the end; the last heals may take a broker's boot.
for p in "${jobs_to_end[@]}"; do wait "$p" 2>/dev/null || true; done
jobs_to_end=()
redis_master() { redis-cli -p "$(master_port)" -n 2 "$@"; }
promoted() { [ -z "$(redis_master --scan --pattern 'tmp*' | head -1)" ]; }
wait_until 60 promoted || echo "staging keys still there 60 s after the load ended"

# --- the final state of the master, read in one script, and the check
redis_master --raw EVAL "
  local out, cursor = {}, '0'
  repeat
    local page = redis.call('SCAN', cursor, 'COUNT', 1000)
    cursor = page[1]
    for _, k in ipairs(page[2]) do
      local t = redis.call('TYPE', k).ok
      if t == 'set' then out[k] = redis.call('SMEMBERS', k)
      elseif t == 'hash' then out[k] = redis.call('HGETALL', k)
      else out[k] = {t} end
    end
  until cursor == '0'
  return cjson.encode(out)" 0 >"$run/state.json"
echo "faults injected: $(awk '$3 == "applied" { print $4 "/" $5 }' "$run/faults.log" | sort | uniq -c | awk '{ printf "%s%s %s", sep, $2, $1; sep = ", " }')" |
  tee -a "$run/summary.txt"
status=0
$py "$here/check.py" --history "$run/history.jsonl" --state "$run/state.json" --faults "$run/faults.log" \
  --logs "$run/a.log" "$run/b.log" --excerpts "$run/faults" >"$run/table.txt" || status=1
cat "$run/table.txt" | tee -a "$run/summary.txt"
echo "run folder: $run"
exit "$status"
