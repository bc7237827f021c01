#!/usr/bin/env bash
# Drills of the production set-up against real servers (a throwaway redis-server and brokers),
# for what a test cannot wait for. Each prints what it saw.
#   scripts/drill_production.sh instances [sac|both|none]
#       Two instances on one queue and one store with SEQUENCE_KEY, with single active consumer
#       (sac, the default) or both consuming; none: both consuming without SEQUENCE_KEY, to show
#       what goes wrong then. Sequences of clients_devices commands that move
#       every modem and station to another client: one instance's promotion of many keys is in
#       progress (frozen, with sac) while the other starts the next sequence, and the instance
#       that wrote a sequence is killed (-9) before promoting it. Every reverse set must end
#       equal to the last sequence.
#   scripts/drill_production.sh standby
#       Two instances, single active consumer, no SEQUENCE_KEY: the standby is restarted in the
#       middle of the active one's sequence, which goes on beyond the promotion's quiet time;
#       every reverse set must end equal to the sequence.
#   scripts/drill_production.sh outage [SECONDS]
#       Durable quorum queue, single active consumer, dead-letter exchange: the declared queue, a
#       rejected command in the dead-letter queue, and Redis down SECONDS (default 120) while
#       commands flow: every command answered, none returned to the queue or dead-lettered.
#       DRILL_CONSUMER_TIMEOUT_MS and DRILL_DELIVERY_LIMIT set the broker's consumer_timeout and a
#       delivery-limit policy on the queue, to see what the broker's own limits do to held commands;
#       the service is told the same time-out (R_CONSUMER_TIMEOUT_MS), or DRILL_SERVICE_TIMEOUT_MS
#       (0: it holds commands however long, as if it did not know it).
#   scripts/drill_production.sh cluster
#       A three-node cluster on loopback with a quorum queue: the node the service consumes from is
#       stopped while commands flow; the service moves to another node and every command is
#       answered.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:?instances, standby, outage or cluster}
shift
scripts/deps.sh
scripts/build.sh -DCORVEL_BENCH=ON >/dev/null
. scripts/redis_local.sh
. scripts/rabbit_local.sh
. scripts/drill_instances.sh

work=$(mktemp -d)
redis_port=$(free_port)
nodes=(rabbit)  # broker directories under $work
pids=()
cleanup() {  # every step, whatever fails: instances the drill stopped itself are gone already
  local p n
  set +e
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null; kill -9 "$p" 2>/dev/null; done
  for n in "${nodes[@]}"; do stop_rabbit "$work/$n"; done
  stop_rabbit_epmd "$work/epmd"
  stop_redis "$work/redis"
  rm -rf "$work"
}
trap cleanup EXIT
start_redis "$redis_port" "$work/redis"
redis() { redis-cli -p "$redis_port" -n 2 "$@"; }

clients=300 modems=200000 stations=3000 per_command=10
production_queue='R_QUEUE_DURABLE=true
R_QUEUE_ARGUMENTS="x-queue-type=quorum, x-single-active-consumer=true, x-dead-letter-exchange=corvel.rejected"'

start_broker() {  # dir port
  RABBIT_OWNER_PID=$$ start_rabbit "$2" "$work/$1"
}

ini() {  # name queue uri amqp-lines redis-lines
  cat >"$work/$1.ini" <<INI
[GENERAL_SETTINGS]
LOG_FILE_PATH=$work/$1.log
LOG_LEVEL=${LOG_LEVEL:-INFORM}
[AMQP_SETTINGS]
R_LOGIN="$3"
R_QUEUE=$2
R_BINDINGS="norva.auth:clients.devices, norva.auth:device.parameters"
$4
[REDIS_SETTINGS]
PORT=$redis_port
$5
INI
}


# Sequence k gives modem m to clients (m + k) mod C and (m + k + C/2) mod C, and station s to
# (s + 2k) mod C and (s + 2k + C/2) mod C: every reverse set is collected from two commands far
# apart, and each sequence moves it to other clients.
make_sequence() {  # k
  mkdir -p "$work/seq$1"
  python3 - "$1" "$clients" "$modems" "$stations" "$per_command" "$work/seq$1" <<'PY'
import json, sys
k, C, M, S, per, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
half = C // 2
entries = [{"api_key": "c%d" % c, "role": "r%d" % k,
            "modem_ids": sorted(list(range((c - k) % C, M, C)) + list(range((c - k - half) % C, M, C))),
            "station_ids": sorted(list(range((c - 2 * k) % C, S, C)) + list(range((c - 2 * k - half) % C, S, C)))}
           for c in range(C)]
for i in range(0, C, per):
    with open("%s/%04d.json" % (out, i // per), "w") as f:
        json.dump(entries[i:i + per], f)
PY
}

send_sequence() {  # k uri: every command of sequence k, one after another; prints failures
  local f rc unsent=0 unanswered=0
  make_sequence "$1"
  for f in "$work/seq$1"/*.json; do
    for _ in 1 2 3; do  # exit status 2: the tool could not reach the broker, nothing was sent
      rc=0
      build/corvel-send -c "$work/a.ini" --uri "$2" --exchange norva.auth -k clients.devices -t clients_devices \
        --timeout 180000 "$f" >/dev/null 2>>"$work/send.errors" || rc=$?
      [ "$rc" = 2 ] || break
      unsent=$((unsent + 1))
    done
    [ "$rc" = 0 ] || unanswered=$((unanswered + 1))
  done
  echo "sequence $1: $(ls "$work/seq$1" | wc -l) commands sent, $unanswered not answered ($unsent tries could not reach the broker)"
  [ "$unanswered$unsent" = 00 ] || tail -n 3 "$work/send.errors"
}

send_sequence_at_once() {  # k uri: every command of sequence k at the same time; prints failures
  local f senders=() unanswered=0
  make_sequence "$1"
  for f in "$work/seq$1"/*.json; do
    build/corvel-send -c "$work/a.ini" --uri "$2" --exchange norva.auth -k clients.devices -t clients_devices \
      --timeout 180000 "$f" >/dev/null 2>>"$work/send.errors" &
    senders+=($!)
  done
  for f in "${senders[@]}"; do wait "$f" || unanswered=$((unanswered + 1)); done
  echo "sequence $1: $(ls "$work/seq$1" | wc -l) commands sent at once, $unanswered not answered"
  [ "$unanswered" = 0 ] || tail -n 3 "$work/send.errors"
}

check_sequence() {  # k: the reverse sets against sequence k
  redis EVAL "
    local k, C, M, S = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
    local function right(key, first)
      return redis.call('SCARD', key) == 2 and redis.call('SISMEMBER', key, 'c' .. (first % C)) == 1
        and redis.call('SISMEMBER', key, 'c' .. ((first + C / 2) % C)) == 1
    end
    local bad_m, bad_s = 0, 0
    for m = 0, M - 1 do
      if not right('dev:clients:' .. m, m + k) then bad_m = bad_m + 1 end
    end
    for s = 0, S - 1 do
      if not right('bs:clients:' .. s, s + 2 * k) then bad_s = bad_s + 1 end
    end
    return {bad_m, bad_s}" 0 "$1" "$clients" "$modems" "$stations" | paste -sd' ' |
    awk -v k="$1" -v m="$modems" -v s="$stations" \
      '{ printf "against sequence %d: %d of %d dev:clients sets wrong, %d of %d bs:clients sets wrong%s\n", k, $1, m, $2, s, ($1 + $2 == 0 ? " (all right)" : " WRONG") }'
}

promoted() { [ "$(redis --scan --pattern 'tmp:*' | head -1)" = "" ] && [ "$(redis EXISTS corvel:sequence)" = 0 ]; }

show_logs() {  # name...
  local n
  for n; do
    echo "--- $n: log (counted)"
    cut -c25-220 "$work/$n.log" | sort | uniq -c | sort -rn | head -12 || true  # head closes the pipe early
    echo "--- $n: promotions"
    echo "promotions finished: $(grep -c 'Sequence end, end rename' "$work/$n.stderr" || true)"
  done
}

case $what in
instances)
  mode=${1:-sac}
  port=$(free_port_other_than "$redis_port")
  start_broker rabbit "$port"
  uri="amqp://guest:guest@127.0.0.1:$port/"
  build/corvel-send -c "$work/none.ini" --uri "$uri" --declare-exchange norva.auth --declare-exchange norva.api >/dev/null

  # Two consumers on a queue, neither single active consumer nor a sequence key: the second warns.
  ini plain1 drill.plain "$uri" "" ""
  ini plain2 drill.plain "$uri" "" ""
  start_instance plain1
  wait_for 20 consuming plain1
  start_instance plain2
  wait_for 20 consuming plain2
  sleep 1
  echo "second instance without coordination: $(grep -c 'other consumer' "$work/plain2.log" || true) warning(s); first: $(grep -c 'other consumer' "$work/plain1.log" || true)"
  grep -o 'already has.*' "$work/plain2.log" | cut -c1-160 || true
  kill "$(pid_of plain1)" "$(pid_of plain2)"

  amqp_lines=$production_queue
  [ "$mode" = sac ] || amqp_lines='R_QUEUE_DURABLE=true
R_QUEUE_ARGUMENTS="x-queue-type=quorum"'
  redis_lines="SEQUENCE_KEY=corvel:sequence"
  [ "$mode" = none ] && redis_lines=
  for n in a b; do ini "$n" "drill.$mode" "$uri" "$amqp_lines" "$redis_lines"; done
  start_instance a
  wait_for 20 consuming a
  start_instance b
  wait_for 20 consuming b
  echo "mode $mode: instances a ($(pid_of a)) and b ($(pid_of b)) consuming"

  send_sequence 1 "$uri"
  # The next sequence begins while a promotion of sequence 1 is under way: the instance that
  # began promoting first is frozen at once, before its renames reach Redis, and
  # resumed once the other has written sequence 2 (its deliveries go to the other when the broker
  # gives up on it).
  wait_for 40 grep -q 'Sequence end, start rename' "$work/a.stderr" "$work/b.stderr" || echo "NO PROMOTION STARTED"
  first=a
  grep -q 'Sequence end, start rename' "$work/a.stderr" || first=b
  kill -STOP "$(pid_of $first)"
  if [ "$mode" = sac ]; then
    # The other takes over once the broker gives up on the frozen one (about 35 s).
    echo "$(date +%T) $first frozen as its promotion of sequence 1 began; sequence 2 goes out"
    send_sequence 2 "$uri"
    kill -CONT "$(pid_of $first)"
    echo "$(date +%T) $first resumed"
  else
    # Resumed once the other has written its share of sequence 2, the frozen one's share waiting.
    echo "$(date +%T) $first frozen as its promotion of sequence 1 began; sequence 2 goes out, $first resumes in 5 s"
    send_sequence_at_once 2 "$uri" >"$work/seq2.out" &
    sender=$!
    sleep 5
    kill -CONT "$(pid_of $first)"
    echo "$(date +%T) $first resumed"
    wait "$sender"
    cat "$work/seq2.out"
  fi
  sleep 5
  wait_for 60 promoted || echo "SEQUENCE 2 NOT PROMOTED"
  check_sequence 2

  # The writer of sequence 3 dies before promoting it; sequence 4 begins 22 s later.
  send_sequence 3 "$uri"
  kill -9 "$(pid_of b)"
  echo "$(date +%T) b killed (-9) after sequence 3"
  sleep 22
  send_sequence 4 "$uri"
  wait_for 60 promoted || echo "SEQUENCE 4 NOT PROMOTED"
  check_sequence 4
  show_logs a b
  ;;
standby)
  # Single active consumer without SEQUENCE_KEY: the standby restarts in the middle of the active
  # instance's sequence and finds its staging keys; the sequence goes on for longer than the
  # promotion's quiet time after that.
  port=$(free_port_other_than "$redis_port")
  start_broker rabbit "$port"
  uri="amqp://guest:guest@127.0.0.1:$port/"
  build/corvel-send -c "$work/none.ini" --uri "$uri" --declare-exchange norva.auth --declare-exchange norva.api >/dev/null
  for n in a b; do ini "$n" drill.standby "$uri" "$production_queue" ""; done
  start_instance a
  wait_for 20 consuming a
  start_instance b
  wait_for 20 consuming b
  make_sequence 1
  i=0
  for f in "$work/seq1"/*.json; do
    build/corvel-send -c "$work/a.ini" --uri "$uri" --exchange norva.auth -k clients.devices -t clients_devices \
      --timeout 60000 "$f" >/dev/null 2>>"$work/send.errors" || echo "command $i not answered"
    i=$((i + 1))
    if [ "$i" = 5 ]; then
      kill "$(pid_of b)"
      start_instance b
      wait_for 20 consuming b
      echo "$(date +%T) b restarted after command $i of sequence 1; $(redis --scan --pattern 'tmp:*' | wc -l) staging keys"
    fi
    sleep 1.5
  done
  echo "$(date +%T) sequence 1 sent ($i commands)"
  sleep 5
  wait_for 60 promoted || echo "SEQUENCE 1 NOT PROMOTED"
  check_sequence 1
  show_logs a b
  ;;
outage)
  seconds=${1:-120}
  port=$(free_port_other_than "$redis_port")
  start_broker rabbit "$port"
  uri="amqp://guest:guest@127.0.0.1:$port/"
  build/corvel-send -c "$work/none.ini" --uri "$uri" --declare-exchange norva.auth --declare-exchange norva.api \
    --declare-exchange corvel.rejected >/dev/null
  # The dead-letter queue, declared by an instance of ours bound to the dead-letter exchange.
  ini dlq drill.rejected "$uri" "R_QUEUE_DURABLE=true" ""
  sed -i 's/^R_BINDINGS=.*/R_BINDINGS="corvel.rejected:#"/' "$work/dlq.ini"
  start_instance dlq
  wait_for 20 consuming dlq
  kill "$(pid_of dlq)"
  if [ -n "${DRILL_CONSUMER_TIMEOUT_MS:-}" ]; then
    rabbitctl "$work/rabbit" eval "application:set_env(rabbit, consumer_timeout, $DRILL_CONSUMER_TIMEOUT_MS)." >/dev/null
    echo "consumer_timeout: $DRILL_CONSUMER_TIMEOUT_MS ms"
  fi
  if [ -n "${DRILL_DELIVERY_LIMIT:-}" ]; then
    rabbitctl "$work/rabbit" set_policy --apply-to queues limit '^drill\.cmd$' "{\"delivery-limit\":$DRILL_DELIVERY_LIMIT}" >/dev/null
    echo "delivery-limit policy: $DRILL_DELIVERY_LIMIT"
  fi
  ini a drill.cmd "$uri" "$production_queue
R_CONSUMER_TIMEOUT_MS=${DRILL_SERVICE_TIMEOUT_MS:-${DRILL_CONSUMER_TIMEOUT_MS:-1800000}}" "SEQUENCE_KEY=corvel:sequence"
  start_instance a
  wait_for 20 consuming a
  rabbitctl "$work/rabbit" list_queues name durable type arguments messages
  echo '{}' >"$work/bad.json"
  build/corvel-send -c "$work/a.ini" --uri "$uri" --exchange norva.auth -k device.parameters -t device_parameters \
    --timeout 3000 "$work/bad.json" >/dev/null 2>&1 || true
  sleep 1
  echo "dead-lettered after one rejected command: $(rabbitctl "$work/rabbit" list_queues name messages | awk '$1 == "drill.rejected" { print $2 }')"
  consumer_before=$(rabbitctl "$work/rabbit" list_consumers queue_name channel_pid | awk '$1 == "drill.cmd" { print $2 }')

  build/bench/amqp_e2e_bench run --uri "$uri" --exchange norva.auth --routing-key clients.devices \
    --reply-exchange norva.api --count 100000 --window 200 --stall-ms $(((seconds + 60) * 1000)) --setup-ms 60000 \
    --watch "service=$(pid_of a)" --label "drill=outage" >"$work/result" 2>"$work/errors" &
  load_pid=$!
  sleep 2
  redis SHUTDOWN NOSAVE >/dev/null 2>&1 || true
  echo "$(date +%T) redis stopped, commands flowing; queue: $(rabbitctl "$work/rabbit" list_queues name messages messages_unacknowledged | grep '^drill.cmd' | tr '\t' ' ')"
  sleep "$seconds"
  echo "$(date +%T) queue before redis comes back: $(rabbitctl "$work/rabbit" list_queues name messages messages_unacknowledged | grep '^drill.cmd' | tr '\t' ' ')"
  start_redis "$redis_port" "$work/redis"
  echo "$(date +%T) redis started again"
  wait "$load_pid" || true
  cat "$work/result" "$work/errors"
  consumer_after=$(rabbitctl "$work/rabbit" list_consumers queue_name channel_pid | awk '$1 == "drill.cmd" { print $2 }')
  [ "$consumer_before" = "$consumer_after" ] && echo "the same consumer channel throughout ($consumer_after): no delivery went back to the queue" \
    || echo "CONSUMER CHANNEL CHANGED: $consumer_before -> $consumer_after"
  rabbitctl "$work/rabbit" list_queues name messages messages_unacknowledged
  echo "dead-lettered at the end: $(rabbitctl "$work/rabbit" list_queues name messages | awk '$1 == "drill.rejected" { print $2 }') (1 expected: the rejected command)"
  show_logs a
  ;;
cluster)
  nodes=(n1 n2 n3)
  ports=()
  epmd_port=$(free_port_other_than "$redis_port")
  cookie=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  start_rabbit_epmd "$epmd_port" "$work/epmd"
  starting=()
  for n in "${nodes[@]}"; do
    p=$(free_port_other_than "$redis_port" "$epmd_port" "${ports[@]}")
    ports+=("$p")
    RABBIT_EPMD_PORT=$epmd_port RABBIT_COOKIE=$cookie start_broker "$n" "$p" &
    starting+=($!)
  done
  for p in "${starting[@]}"; do wait "$p"; done
  seed=$(rabbit_node_name "$work/n1")
  for n in n2 n3; do join_rabbit_cluster "$work/$n" "$seed"; done
  uris=""
  for p in "${ports[@]}"; do uris+="${uris:+, }amqp://guest:guest@127.0.0.1:$p/"; done
  build/corvel-send -c "$work/none.ini" --uri "amqp://guest:guest@127.0.0.1:${ports[0]}/" \
    --declare-exchange norva.auth --declare-exchange norva.api >/dev/null
  ini a drill.cmd "$uris" "$production_queue" "SEQUENCE_KEY=corvel:sequence"
  start_instance a
  wait_for 30 consuming a
  rabbitctl "$work/n1" list_queues name type leader members
  build/bench/amqp_e2e_bench run --uri "amqp://guest:guest@127.0.0.1:${ports[2]}/" --exchange norva.auth \
    --routing-key clients.devices --reply-exchange norva.api --count 20000 --window 20 --stall-ms 120000 \
    --setup-ms 60000 --watch "service=$(pid_of a)" --label "drill=cluster" >"$work/result" 2>"$work/errors" &
  load_pid=$!
  sleep 3
  # The node the service consumes through: the port its consumer connection goes to.
  used=$(ss -tnpH state established "( dport = :${ports[0]} or dport = :${ports[1]} )" 2>/dev/null | grep "pid=$(pid_of a)," |
    grep -o ':\(\('"${ports[0]}"'\)\|\('"${ports[1]}"'\)\) ' | head -1 | tr -d ': ')
  for i in 0 1; do [ "${ports[$i]}" = "$used" ] && victim=${nodes[$i]}; done
  echo "$(date +%T) stopping ${victim:?the service is connected to neither n1 nor n2} (port $used) under load"
  stop_rabbit "$work/$victim"
  wait "$load_pid" || true
  cat "$work/result" "$work/errors"
  other=n3; [ "$victim" = n1 ] && other=n2 || other=n1
  [ "$victim" = n3 ] || rabbitctl "$work/$other" list_queues name type leader members messages
  show_logs a
  grep -i 'connected to' "$work/a.log" | cut -c1-200 | tail -4 || true
  ;;
esac
