#!/usr/bin/env bash
# Drills of Redis failing over, against real servers on loopback (a throwaway broker, a master
# with two replicas and three sentinels), for what a test cannot wait for. Each prints what it saw.
#   scripts/drill_redis.sh sentinel [WAIT_REPLICAS]
#       device_parameters commands at 200/s, one modem each: the master is killed (-9) and,
#       once the sentinels have promoted a replica, started again (it becomes a replica); then
#       SENTINEL FAILOVER demotes the master the service writes to (it answers READONLY). Every command answered, the longest gap
#       between responses, the commands held, and whether every answered command's modem is on
#       the last master (WAIT_REPLICAS, default 1).
#   scripts/drill_redis.sh sentinel-tls [WAIT_REPLICAS]
#       The same with every Redis and sentinel on a TLS port only, replication over TLS, client
#       certificates required, and the service and the drill's probes connecting with one.
#   scripts/drill_redis.sh takeover [ROUNDS]
#       Two instances, single active consumer. Per round: Redis frozen (SIGSTOP) while the active
#       instance writes a clients_devices command, its consumer connection closed, a newer command
#       for the same client that the other instance takes over with the redelivery, Redis resumed:
#       whether the older command ever lands after the newer one. DRILL_PAD=N adds N other
#       clients of 30 modems each to every command, for large transactions.
#   scripts/drill_redis.sh maxmemory
#       Two instances with SEQUENCE_KEY, single active consumer: Redis refuses writes (maxmemory)
#       in the middle of a sequence for 35 s, longer than the promotion's quiet time, while its
#       other commands are held; no promotion may go through until the sequence is whole.
#   scripts/drill_redis.sh poison [MODEMS]
#       Redis at maxmemory 40mb: one clients_devices command of MODEMS modems (default 3000000)
#       that it can never take, then 20 small device_parameters: how many small ones are answered
#       within 90 s, and what the big one is answered. Then Redis full for every write for 2
#       minutes: nothing may be given up, and every command is answered once it takes writes.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:?sentinel, sentinel-tls, takeover, maxmemory or poison}
shift
scripts/deps.sh
scripts/build.sh -DCORVEL_BENCH=ON >/dev/null
. scripts/redis_local.sh
. scripts/rabbit_local.sh
. scripts/drill_instances.sh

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

case $what in
sentinel | sentinel-tls)
  wait_replicas=${1:-1}
  # Each server and probe speaks plain TCP, or in the TLS form only TLS with a client certificate.
  cli=(redis-cli -h 127.0.0.1)
  redis_tls=""
  if [ "$what" = sentinel-tls ]; then
    certs=$work/certs
    mkdir "$certs"
    tests/support/make_test_certs.sh "$certs" >/dev/null
    cli+=(--tls --cacert "$certs/ca.crt" --cert "$certs/client.crt" --key "$certs/client.key")
    printf 'tls-cert-file %s\ntls-key-file %s\ntls-ca-cert-file %s\ntls-auth-clients yes\ntls-replication yes\n' \
      "$certs/server.crt" "$certs/server.key" "$certs/ca.crt" >"$certs/tls.conf"
    redis_tls="TLS=true
TLS_CA_FILE=$certs/ca.crt
TLS_CERT_FILE=$certs/client.crt
TLS_KEY_FILE=$certs/client.key"
  fi
  rcli() { "${cli[@]}" -p "$@"; }
  answers() { rcli "$1" ping 2>/dev/null | grep -q PONG; }
  store() {  # port dir: a Redis on port, started as start_redis does
    [ "$what" = sentinel-tls ] || { start_redis "$1" "$2"; return; }
    mkdir -p "$2"
    redis-server "$certs/tls.conf" --port 0 --tls-port "$1" --bind 127.0.0.1 --save '' --appendonly no \
      --dir "$2" --daemonize yes --pidfile "$2/redis.pid" --logfile "$2/redis.log"
    wait_for 10 answers "$1" || { echo "redis-server on port $1 did not come up; see $2/redis.log" >&2; exit 1; }
  }
  ports=()
  for n in 0 1 2; do
    ports+=("$(free_port_other_than "$rabbit_port" "${ports[@]}")")
    store "${ports[$n]}" "$work/r$n"
  done
  for n in 1 2; do rcli "${ports[$n]}" replicaof 127.0.0.1 "${ports[0]}" >/dev/null; done
  online() { [ "$(rcli "${ports[0]}" info replication | grep -c 'state=online')" = 2 ]; }
  wait_for 30 online || { echo "the replicas did not come online"; exit 1; }
  sentinels=()
  for n in 0 1 2; do
    port=$(free_port_other_than "$rabbit_port" "${ports[@]}" "${sentinels[@]}")
    sentinels+=("$port")
    mkdir -p "$work/s$n"
    { if [ "$what" = sentinel-tls ]; then printf 'port 0\ntls-port %s\n' "$port"; cat "$certs/tls.conf"
      else printf 'port %s\n' "$port"; fi
      printf 'bind 127.0.0.1\nsentinel monitor store 127.0.0.1 %s 2\nsentinel down-after-milliseconds store 1000\nsentinel failover-timeout store 5000\n' \
        "${ports[0]}"; } >"$work/s$n/sentinel.conf"
    redis-server "$work/s$n/sentinel.conf" --sentinel --daemonize yes --pidfile "$work/s$n/redis.pid" --logfile "$work/s$n/redis.log"
  done
  master() { rcli "${sentinels[0]}" sentinel get-master-addr-by-name store | tail -1; }
  moved_from() { [ "$(master)" != "$1" ]; }
  ini a "SENTINELS=\"127.0.0.1:${sentinels[0]}, 127.0.0.1:${sentinels[1]}, 127.0.0.1:${sentinels[2]}\"
SENTINEL_MASTER=store
WAIT_REPLICAS=$wait_replicas
$redis_tls" ""
  start_instance a
  wait_for 20 consuming a
  count=8000
  build/bench/amqp_e2e_bench run --uri "$uri" --exchange norva.auth --routing-key device.parameters \
    --reply-exchange norva.api --device-parameters --rate 200 --count $count --window 4000 --stall-ms 60000 \
    --label "drill=$what wait_replicas=$wait_replicas" >"$work/result" 2>"$work/errors" &
  load=$!
  sleep 10
  first=$(master)
  kill -9 "$(cat "$work/r0/redis.pid")"
  echo "$(date +%T) master on $first killed (-9)"
  wait_for 30 moved_from "$first" && echo "$(date +%T) the sentinels name $(master)"
  # Brought back as a supervisor would: the sentinels make it a replica of the new master.
  store "${ports[0]}" "$work/r0"
  replicas_of_master() { [ "$(rcli "$(master)" info replication | grep -c 'state=online')" = 2 ]; }
  wait_for 30 replicas_of_master && echo "$(date +%T) the old master is back as a replica"
  second=$(master)
  rcli "${sentinels[0]}" sentinel failover store >/dev/null
  echo "$(date +%T) SENTINEL FAILOVER of $second"
  wait_for 30 moved_from "$second" && echo "$(date +%T) the sentinels name $(master)"
  wait "$load" || true
  cat "$work/result" "$work/errors"
  last=$(master)
  found=$(rcli "$last" -n 2 --scan --pattern 'dev:properties:*' | grep -vc ':-1$' || true)
  held=$(grep -o 'Command held, cmd_id [^ ]*, msg_type "[^"]*", with [0-9]* behind' "$work/a.log" | awk '{ n += $(NF - 1) + 1 } END { print n + 0 }')
  echo "on the last master ($last): $found of $count modems; holds: $(grep -c 'Error : Command held' "$work/a.log" || true), commands held in all: $held"
  echo "sentinel disagreements logged: $(grep -c 'A sentinel disagrees' "$work/a.log" || true)"
  [ -z "${DRILL_VERBOSE:-}" ] || { grep -h 'Error : Command held\|sentinels name\|sentinel disagrees' "$work/a.log" | cut -c1-170; grep -h 'switch-master\|failover\|convert\|reconf\|selected-slave\|promoted' "$work/s0/redis.log" | cut -c1-140; rcli "$last" info replication | tr -d '\r'; }
  grep -h 'Command held\|not the master\|master moved' "$work/a.log" | cut -c25-200 | sort | uniq -c | sort -rn | head -6 || true
  ;;
takeover)
  rounds=${1:-6}
  redis_port=$(free_port_other_than "$rabbit_port")
  start_redis "$redis_port" "$work/redis"
  redis_pid=$(cat "$work/redis/redis.pid")
  sac='R_QUEUE_DURABLE=true
R_QUEUE_ARGUMENTS="x-single-active-consumer=true"'
  for n in a b; do ini "$n" "PORT=$redis_port
${DRILL_REDIS_LINES:-}" "$sac"; done
  start_instance a
  wait_for 20 consuming a
  start_instance b
  wait_for 20 consuming b
  taken() { grep -c 'Put to redis' "$work/$1.stderr" || true; }
  consumer_of() {  # instance: the broker's pid of its consumer connection
    local ports pid port p
    ports=$(ss -tnpH state established "( dport = :$rabbit_port )" | grep "pid=$(cat "$work/$1.pid")," | awk '{ print $3 }' | sed 's/.*://')
    rabbitctl "$work/rabbit" list_connections pid peer_port client_properties | grep 'corvel consumer' |
      while read -r pid port _; do for p in $ports; do [ "$p" = "$port" ] && echo "$pid"; done; done
  }
  send() {  # modem: clients_devices for client "takeover", in the background
    # The other clients make the transaction as large as asked (DRILL_PAD of them, 30 modems each).
    python3 -c 'import json, sys; m, pad = int(sys.argv[1]), int(sys.argv[2]); print(json.dumps([{"api_key": "pad%d" % i, "modem_ids": list(range(100000 + 30 * i, 100030 + 30 * i))} for i in range(pad)] + [{"api_key": "takeover", "modem_ids": [m]}]))' \
      "$1" "${DRILL_PAD:-0}" >"$work/cmd$1.json"
    build/corvel-send -c "$work/a.ini" --exchange norva.auth -k clients.devices -t clients_devices --timeout 120000 \
      "$work/cmd$1.json" >/dev/null 2>>"$work/send.errors" &
  }
  wrong=0
  for r in $(seq "$rounds"); do
    freeze=$((r % 2 == 1 ? 3 : 25))  # beyond the service's 20 s silence limit every other round
    before_a=$(taken a) before_b=$(taken b)
    kill -STOP "$redis_pid"
    send $((2 * r))
    s1=$!
    sleep 1
    active=a
    [ "$(taken a)" != "$before_a" ] || active=b
    rabbitctl "$work/rabbit" close_connection "$(consumer_of $active)" "drill round $r" >/dev/null
    sleep 2  # the other instance takes the redelivery
    send $((2 * r + 1))
    s2=$!
    sleep $((freeze - 3))
    kill -CONT "$redis_pid"
    wait "$s1" "$s2" || true
    got=$(redis-cli -p "$redis_port" -n 2 smembers client:devices:takeover | paste -sd,)
    verdict=right
    [ "$got" = $((2 * r + 1)) ] || { verdict=WRONG; wrong=$((wrong + 1)); }
    echo "round $r: Redis frozen ${freeze} s, $active's consumer closed, a took $(($(taken a) - before_a)) b took $(($(taken b) - before_b)): client's modems {$got}, $verdict"
  done
  echo "$wrong of $rounds rounds ended with the older command's state"
  ;;
maxmemory)
  redis_port=$(free_port_other_than "$rabbit_port")
  start_redis "$redis_port" "$work/redis"
  redis() { redis-cli -p "$redis_port" -n 2 "$@"; }
  sac='R_QUEUE_DURABLE=true
R_QUEUE_ARGUMENTS="x-single-active-consumer=true"'
  for n in a b; do ini "$n" "PORT=$redis_port
SEQUENCE_KEY=corvel:sequence" "$sac"; done
  start_instance a
  wait_for 20 consuming a
  start_instance b
  wait_for 20 consuming b
  send() {  # client n gets modem n, in the background
    echo "[{\"api_key\":\"c$1\",\"modem_ids\":[$1]}]" >"$work/cmd$1.json"
    build/corvel-send -c "$work/a.ini" --exchange norva.auth -k clients.devices -t clients_devices --timeout 120000 \
      "$work/cmd$1.json" >/dev/null 2>>"$work/send.errors" &
  }
  for n in 1 2 3 4 5; do send $n; wait $!; done
  redis-cli -p "$redis_port" config set maxmemory 1 >/dev/null
  echo "$(date +%T) 5 commands of a sequence written; Redis now refuses writes (maxmemory 1, noeviction)"
  senders=()
  for n in 6 7 8 9 10; do send $n; senders+=($!); done
  sleep 35
  echo "$(date +%T) 35 s later: $(redis --scan --pattern 'tmp:*' | wc -l) staging keys, $(redis --scan --pattern 'dev:clients:*' | wc -l) promoted; promotions refused: $(grep -hc 'Promotion of the staging keys failed' "$work/a.log" "$work/b.log" | paste -sd' ')"
  redis-cli -p "$redis_port" config set maxmemory 0 >/dev/null
  echo "$(date +%T) writes accepted again"
  for p in "${senders[@]}"; do wait "$p" || echo "a command was not answered"; done
  promoted() { [ "$(redis --scan --pattern 'tmp:*' | wc -l)" = 0 ]; }
  wait_for 90 promoted || echo "NOT PROMOTED"
  right=0
  for n in $(seq 10); do [ "$(redis smembers dev:clients:$n)" = "c$n" ] && right=$((right + 1)); done
  echo "$(date +%T) $right of 10 reverse sets right; promotions: $(grep -hc 'Sequence end, end rename' "$work/a.stderr" "$work/b.stderr" | paste -sd' ') (a, b)"
  ;;
poison)
  modems=${1:-3000000}
  redis_port=$(free_port_other_than "$rabbit_port")
  start_redis "$redis_port" "$work/redis"
  redis-cli -p "$redis_port" config set maxmemory 40mb >/dev/null
  ini a "PORT=$redis_port" ""
  start_instance a
  wait_for 20 consuming a
  python3 - "$modems" >"$work/big.json" <<'PY'
import sys
sys.stdout.write('[{"api_key":"big","modem_ids":[' + ",".join(str(i) for i in range(int(sys.argv[1]))) + ']}]')
PY
  small() {  # n timeout-ms: a device_parameters command in the background, its answer in small$n.out
    echo "[{\"modem_id\":$1,\"hw_type\":\"hw$1\",\"protocol\":\"p\"}]" >"$work/small$1.json"
    build/corvel-send -c "$work/a.ini" --exchange norva.auth -k device.parameters -t device_parameters --timeout "$2" \
      "$work/small$1.json" >"$work/small$1.out" 2>>"$work/send.errors" &
  }
  answered() { cat "$work"/small*.out 2>/dev/null | grep -c result || true; }
  build/corvel-send -c "$work/a.ini" --exchange norva.auth -k clients.devices -t clients_devices --timeout 600000 \
    "$work/big.json" >"$work/big.out" 2>>"$work/send.errors" &
  big=$!
  echo "$(date +%T) sent a clients_devices command of $modems modems ($(stat -c %s "$work/big.json") bytes); Redis at maxmemory 40mb"
  held() { grep -q 'Command held' "$work/a.log"; }
  wait_for 120 held || echo "THE BIG COMMAND WAS NEVER HELD"
  echo "$(date +%T) Redis refused it: $(grep -m1 'Command held' "$work/a.log" | grep -o 'Redis discarded.*' | cut -c1-120)"
  start=$(date +%s)
  for n in $(seq 20); do small "$n" 90000; done
  wait_for 90 eval '[ "$(answered)" -ge 20 ]' || true
  echo "$(date +%T) $(answered) of 20 small commands answered after $(($(date +%s) - start)) s"
  wait "$big" || true
  echo "$(date +%T) the big command was answered: $(cut -c1-200 "$work/big.out")"
  echo "the ERROR lines on it: $(grep -c 'Command given up' "$work/a.log")"; grep 'Command given up' "$work/a.log" | cut -c1-300
  echo "its modems in Redis: $(redis-cli -p "$redis_port" -n 2 scard client:devices:big)"

  rm -f "$work"/small*.out
  redis-cli -p "$redis_port" config set maxmemory 1 >/dev/null
  echo "$(date +%T) Redis now refuses every write (maxmemory 1); 5 small commands sent"
  for n in $(seq 21 25); do small "$n" 240000; done
  sleep 120
  echo "$(date +%T) 2 minutes later: $(answered) answered, $(grep -c 'Command given up' "$work/a.log") given up in all"
  redis-cli -p "$redis_port" config set maxmemory 0 >/dev/null
  wait_for 60 eval '[ "$(answered)" -ge 5 ]' || true
  echo "$(date +%T) writes accepted again: $(answered) of 5 answered, $(cat "$work"/small*.out | grep -c '"result": true') with result true"
  ;;
*)
  echo "unknown drill $what" >&2
  exit 1
  ;;
esac
