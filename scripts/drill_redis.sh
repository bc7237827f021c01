#!/usr/bin/env bash
# Drills of Redis failing over, against real servers on loopback (a throwaway broker, a master
# with two replicas and three sentinels), for what a test cannot wait for. Each prints what it saw.
#   scripts/drill_redis.sh sentinel [WAIT_REPLICAS]
#       device_parameters commands at 200/s, one modem each: the master is killed (-9) and,
#       once the sentinels have promoted a replica, started again (it becomes a replica); then
#       SENTINEL FAILOVER demotes the master the service writes to (it answers READONLY). Every command answered, the longest gap
#       between responses, the commands held, and whether every answered command's modem is on
#       the last master (WAIT_REPLICAS, default 1).
#   scripts/drill_redis.sh takeover [ROUNDS]
#       Two instances, single active consumer. Per round: Redis frozen (SIGSTOP) while the active
#       instance writes a clients_devices command, its consumer connection closed, a newer command
#       for the same client that the other instance takes over with the redelivery, Redis resumed:
#       whether the older command ever lands after the newer one.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:?sentinel or takeover}
shift
scripts/deps.sh
scripts/build.sh -DCORVEL_BENCH=ON >/dev/null
. scripts/redis_local.sh
. scripts/rabbit_local.sh

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  set +e
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null; done
  for p in "$work"/*/redis.pid; do [ -f "$p" ] && kill -CONT "$(cat "$p")" 2>/dev/null && kill "$(cat "$p")" 2>/dev/null; done
  stop_rabbit "$work/rabbit"
  rm -rf "$work"
}
trap cleanup EXIT

rabbit_port=$(free_port)
RABBIT_OWNER_PID=$$ start_rabbit "$rabbit_port" "$work/rabbit"
uri="amqp://guest:guest@127.0.0.1:$rabbit_port/"
build/corvel-send -c "$work/none.ini" --uri "$uri" --declare-exchange norva.auth --declare-exchange norva.api >/dev/null

ini() {  # name redis-lines amqp-lines
  cat >"$work/$1.ini" <<INI
[GENERAL_SETTINGS]
LOG_FILE_PATH=$work/$1.log
LOG_LEVEL=${LOG_LEVEL:-INFORM}
[AMQP_SETTINGS]
R_LOGIN=$uri
R_QUEUE=drill.redis
R_BINDINGS="norva.auth:clients.devices, norva.auth:device.parameters"
$3
[REDIS_SETTINGS]
$2
INI
}
start_instance() {  # name
  build/corvel -c "$work/$1.ini" 2>"$work/$1.stderr" &
  echo $! >"$work/$1.pid"
  pids+=($!)
}
wait_for() {  # seconds command...
  local limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.2
  done
}
consuming() { grep -q '^consume' "$work/$1.stderr"; }

case $what in
sentinel)
  wait_replicas=${1:-1}
  ports=()
  for n in 0 1 2; do
    ports+=("$(free_port_other_than "$rabbit_port" "${ports[@]}")")
    start_redis "${ports[$n]}" "$work/r$n"
  done
  for n in 1 2; do redis-cli -p "${ports[$n]}" replicaof 127.0.0.1 "${ports[0]}" >/dev/null; done
  online() { [ "$(redis-cli -p "${ports[0]}" info replication | grep -c 'state=online')" = 2 ]; }
  wait_for 30 online || { echo "the replicas did not come online"; exit 1; }
  sentinels=()
  for n in 0 1 2; do
    port=$(free_port_other_than "$rabbit_port" "${ports[@]}" "${sentinels[@]}")
    sentinels+=("$port")
    mkdir -p "$work/s$n"
    printf 'port %s\nbind 127.0.0.1\nsentinel monitor store 127.0.0.1 %s 2\nsentinel down-after-milliseconds store 1000\nsentinel failover-timeout store 5000\n' \
      "$port" "${ports[0]}" >"$work/s$n/sentinel.conf"
    redis-server "$work/s$n/sentinel.conf" --sentinel --daemonize yes --pidfile "$work/s$n/redis.pid" --logfile "$work/s$n/redis.log"
  done
  master() { redis-cli -p "${sentinels[0]}" sentinel get-master-addr-by-name store | tail -1; }
  moved_from() { [ "$(master)" != "$1" ]; }
  ini a "SENTINELS=\"127.0.0.1:${sentinels[0]}, 127.0.0.1:${sentinels[1]}, 127.0.0.1:${sentinels[2]}\"
SENTINEL_MASTER=store
WAIT_REPLICAS=$wait_replicas" ""
  start_instance a
  wait_for 20 consuming a
  count=8000
  build/bench/amqp_e2e_bench run --uri "$uri" --exchange norva.auth --routing-key device.parameters \
    --reply-exchange norva.api --device-parameters --rate 200 --count $count --window 4000 --stall-ms 60000 \
    --label "drill=sentinel wait_replicas=$wait_replicas" >"$work/result" 2>"$work/errors" &
  load=$!
  sleep 10
  first=$(master)
  kill -9 "$(cat "$work/r0/redis.pid")"
  echo "$(date +%T) master on $first killed (-9)"
  wait_for 30 moved_from "$first" && echo "$(date +%T) the sentinels name $(master)"
  # Brought back as a supervisor would: the sentinels make it a replica of the new master.
  start_redis "${ports[0]}" "$work/r0"
  replicas_of_master() { [ "$(redis-cli -p "$(master)" info replication | grep -c 'state=online')" = 2 ]; }
  wait_for 30 replicas_of_master && echo "$(date +%T) the old master is back as a replica"
  second=$(master)
  redis-cli -p "${sentinels[0]}" sentinel failover store >/dev/null
  echo "$(date +%T) SENTINEL FAILOVER of $second"
  wait_for 30 moved_from "$second" && echo "$(date +%T) the sentinels name $(master)"
  wait "$load" || true
  cat "$work/result" "$work/errors"
  last=$(master)
  found=$(redis-cli -p "$last" -n 2 --scan --pattern 'dev:properties:*' | grep -vc ':-1$' || true)
  echo "on the last master ($last): $found of $count modems; commands held: $(grep -c 'Command held' "$work/a.log" || true) times"
  [ -z "${DRILL_VERBOSE:-}" ] || { grep -h 'switch-master\|failover\|convert\|reconf\|selected-slave\|promoted' "$work/s0/redis.log" | cut -c1-140; redis-cli -p "$last" info replication | tr -d '\r'; }
  grep -h 'Command held\|not the master\|master moved' "$work/a.log" | cut -c25-200 | sort | uniq -c | sort -rn | head -6 || true
  ;;
*)
  echo "unknown drill $what" >&2
  exit 1
  ;;
esac
