#!/usr/bin/env bash
# Fault drills against real servers, for what a test cannot wait for. Each starts a throwaway
# redis-server and broker, runs build/corvel and prints what it saw.
#   scripts/drill.sh publisher [CLOSES]     the publishing connection closed CLOSES times (default
#                                           10) while commands flow: every command answered
#   scripts/drill.sh freeze [SECONDS [KEYS]] Redis stopped (SIGSTOP) SECONDS (default 65) in the
#                                           middle of a promotion of KEYS staging keys (default
#                                           500000) while commands flow: the broker connections
#                                           stay up and every command is answered once after
#   scripts/drill.sh huge [MODEMS]          one clients_devices command of MODEMS modem ids
#                                           (default 13000000, about 117 MB) then a small one:
#                                           both answered, peak RSS of the service, what
#                                           /healthz said meanwhile
#   scripts/drill.sh failover               two brokers in R_LOGIN: the one in use is stopped and
#                                           the service moves to the other; the first started
#                                           again and the other stopped, it moves back; a command
#                                           answered through each broker it is on
#   scripts/drill.sh stop [BACKLOG]         SIGTERM with BACKLOG commands (default 10000) queued,
#                                           then a restart: every command answered once, exit
#                                           status 0; then SIGTERM while Redis is down: the held
#                                           commands are back on the queue
#   scripts/drill.sh ready                  /readyz while Redis, then the broker, goes away and
#                                           comes back: when it turns 503 and 200 again
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:?publisher, freeze, huge, failover, stop or ready}
shift
scripts/deps.sh drill
scripts/build.sh -DCORVEL_BENCH=ON >/dev/null
. scripts/redis_local.sh
. scripts/rabbit_local.sh

work=$(mktemp -d)
redis_port=$(free_port)
rabbit_port=$(free_port_other_than "$redis_port")
service_pid=
health_pid=
cleanup() {
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  [ -z "$health_pid" ] || kill "$health_pid" 2>/dev/null || true
  [ -f "$work/redis/redis.pid" ] && kill -CONT "$(cat "$work/redis/redis.pid")" 2>/dev/null || true
  stop_rabbit "$work/rabbit"
  stop_rabbit "$work/rabbit2"
  stop_redis "$work/redis"
  rm -rf "$work"
}
trap cleanup EXIT
start_redis "$redis_port" "$work/redis"
RABBIT_OWNER_PID=$$ start_rabbit "$rabbit_port" "$work/rabbit"
uri="amqp://guest:guest@127.0.0.1:$rabbit_port/"
login=$uri level=${LOG_LEVEL:-ERROR}
if [ "$what" = failover ]; then
  # Started one after the other: each picks free ports for its own epmd and distribution.
  rabbit2_port=$(free_port_other_than "$redis_port" "$rabbit_port")
  RABBIT_OWNER_PID=$$ start_rabbit "$rabbit2_port" "$work/rabbit2"
  uri2="amqp://guest:guest@127.0.0.1:$rabbit2_port/"
  login="\"$uri, $uri2\"" level=${LOG_LEVEL:-INFORM}  # INFORM: the broker each connection is made to
  build/corvel-send -c "$work/none.ini" --uri "$uri2" --declare-exchange norva.auth --declare-exchange norva.api >/dev/null
fi
[ "$what" = stop ] && level=${LOG_LEVEL:-INFORM}  # the lines of a stop
http_port=$(free_port_other_than "$redis_port" "$rabbit_port")
http_listen=
case $what in ready | huge) http_listen="HTTP_LISTEN=127.0.0.1:$http_port" ;; esac
redis_pid=$(cat "$work/redis/redis.pid")
build/corvel-send -c "$work/none.ini" --uri "$uri" --declare-exchange norva.auth --declare-exchange norva.api >/dev/null
cat >"$work/corvel.ini" <<INI
[GENERAL_SETTINGS]
LOG_FILE_PATH=$work/corvel.log
LOG_LEVEL=$level
$http_listen
[AMQP_SETTINGS]
R_LOGIN=$login
R_QUEUE=drill.cmd
R_BINDINGS="norva.auth:clients.devices"
[REDIS_SETTINGS]
PORT=$redis_port
INI
build/corvel -c "$work/corvel.ini" 2>"$work/stderr" &
service_pid=$!

connections() {  # the service's connections: pid and name, one a line
  rabbitctl "$work/rabbit" list_connections pid client_properties 2>/dev/null | grep -o '^<[^>]*>.*corvel [a-z]*' |
    sed 's/\t.*\(corvel [a-z]*\)$/ \1/' | sort
}

load() {  # count window: closed-loop small commands; prints the bench's result line
  build/bench/amqp_e2e_bench run --uri "$uri" --exchange norva.auth --routing-key clients.devices \
    --reply-exchange norva.api --count "$1" --window "$2" --stall-ms 120000 --setup-ms 120000 \
    --watch "service=$service_pid" --label "drill=$what"
}

case $what in
publisher)
  closes=${1:-10}
  load 250000 20 >"$work/result" 2>"$work/errors" &
  load_pid=$!
  sleep 3
  for i in $(seq "$closes"); do
    pid=$(connections | awk '/corvel publisher/ { print $1 }')
    [ -n "$pid" ] && rabbitctl "$work/rabbit" close_connection "$pid" "drill $i" >/dev/null
    sleep 1.5
  done
  wait "$load_pid" || true
  cat "$work/result" "$work/errors"
  echo "held or republished: $(grep -c 'rabbit_publisher_impl: Disconnected' "$work/corvel.log" || true) publisher losses logged"
  ;;
freeze)
  seconds=${1:-65} keys=${2:-500000}
  awk -v n="$keys" 'BEGIN { for (i = 0; i < n; i++) { k = "tmp:dev:clients:" i
    printf "*3\r\n$4\r\nSADD\r\n$%d\r\n%s\r\n$1\r\nc\r\n", length(k), k } }' | redis-cli -p "$redis_port" -n 2 --pipe >/dev/null
  # The service promotes staging keys found at start-up 21 s after it: restart it to find them.
  kill "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  build/corvel -c "$work/corvel.ini" 2>"$work/stderr" &
  service_pid=$!
  sleep 3
  before=$(connections)
  for _ in $(seq 400); do
    grep -q 'Sequence end, start rename' "$work/stderr" && break
    sleep 0.1
  done
  load 20000 20 >"$work/result" 2>"$work/errors" &
  load_pid=$!
  sleep 0.2
  kill -STOP "$redis_pid"
  echo "redis stopped at $(date +%T), in the promotion, commands flowing"
  sleep "$seconds"
  kill -CONT "$redis_pid"
  echo "redis resumed at $(date +%T)"
  wait "$load_pid" || true
  after=$(connections)
  cat "$work/result" "$work/errors"
  echo "connections before: $before" | tr '\n' ' '
  echo
  echo "connections after:  $after" | tr '\n' ' '
  echo
  [ "$before" = "$after" ] && echo "the same broker connections" || echo "BROKER CONNECTIONS CHANGED"
  sleep 25  # a promotion that failed is tried again 21 s later
  echo "staging keys left: $(redis-cli -p "$redis_port" -n 2 --scan --pattern 'tmp:dev*' | wc -l) of $keys"
  grep 'Sequence end' "$work/stderr" | cut -c1-60
  echo "the service's log:"
  cut -c1-250 "$work/corvel.log" | sort | uniq -c | sort -rn | head -8
  ;;
huge)
  modems=${1:-13000000}
  python3 - "$modems" >"$work/huge.json" <<'PY'
import sys
n = int(sys.argv[1])
sys.stdout.write('[{"api_key":"huge","role":"r","station_ids":[1],"modem_ids":[')
sys.stdout.write(",".join(str(1000000 + i) for i in range(n)))
sys.stdout.write(']}]')
PY
  echo "body: $(stat -c %s "$work/huge.json") bytes of data"
  sleep 2
  before=$(connections)
  start=$(date +%s)
  # What /healthz says while the loop carries the huge command, ten times a second.
  (while :; do
    echo "$(date +%T.%N | cut -c1-10) $(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$http_port/healthz")"
    sleep 0.1
  done) >"$work/health" 2>/dev/null &
  health_pid=$!
  build/corvel-send -c "$work/corvel.ini" --uri "$uri" --exchange norva.auth -k clients.devices -t clients_devices \
    --timeout 180000 "$work/huge.json" >/dev/null &
  huge_pid=$!
  # The small command goes once the huge one is in the queue, so it comes behind it.
  for _ in $(seq 600); do
    rabbitctl "$work/rabbit" list_queues name messages 2>/dev/null | grep -q '^drill.cmd[[:space:]]*[1-9]' && break
    sleep 0.1
  done
  echo '[{"api_key":"after","modem_ids":[1]}]' >"$work/small.json"
  build/corvel-send -c "$work/corvel.ini" --uri "$uri" --exchange norva.auth -k clients.devices -t clients_devices \
    --timeout 180000 "$work/small.json" >/dev/null || true
  echo "the command behind it answered $(($(date +%s) - start)) s after the huge one was sent"
  wait "$huge_pid" && echo "the huge command answered (corvel-send done) $(($(date +%s) - start)) s after it was sent"
  kill "$health_pid"
  echo "/healthz meanwhile, each run of one answer (count, first time, code):"
  awk '{ if ($2 != last) { if (n) print n, first, last; n = 0; first = $1; last = $2 } n++ } END { print n, first, last }' "$work/health"
  echo "service peak RSS: $(grep VmHWM /proc/$service_pid/status)"
  [ "$before" = "$(connections)" ] && echo "the same broker connections" || echo "BROKER CONNECTIONS CHANGED"
  echo "client:devices:huge has $(redis-cli -p "$redis_port" -n 2 scard client:devices:huge) members"
  echo "the service's log:"
  cat "$work/corvel.log"
  echo "its standard error, first lines:"
  cut -c1-200 "$work/stderr" | head -20
  ;;
failover)
  start=$(date +%s)
  said=0  # log lines already looked at
  # Waits until both connections of the service say they are on the broker of uri; prints when.
  moved_to() {  # uri
    local masked=${1/:guest@/:***@}
    for _ in $(seq 600); do
      # The service may not have written its log yet.
      if tail -n +$((said + 1)) "$work/corvel.log" 2>/dev/null | grep -qF "rabbit_receiver: connected to $masked" &&
        tail -n +$((said + 1)) "$work/corvel.log" | grep -qF "rabbit_publisher_impl: connected to $masked"; then
        echo "$(($(date +%s) - start)) s: both connections on $masked"
        said=$(wc -l <"$work/corvel.log")
        return 0
      fi
      sleep 0.1
    done
    echo "$(($(date +%s) - start)) s: THE SERVICE DID NOT MOVE TO $masked"
    return 1
  }
  answered_on() {  # uri: a command sent through that broker is answered (the consumer may still be setting up: twice)
    echo '[{"api_key":"failover","modem_ids":[1]}]' >"$work/small.json"
    for _ in 1 2; do
      if build/corvel-send -c "$work/corvel.ini" --uri "$1" --exchange norva.auth -k clients.devices -t clients_devices \
        --timeout 10000 "$work/small.json" >/dev/null 2>>"$work/send-errors"; then
        echo "   a command through ${1/:guest@/:***@} answered"
        return 0
      fi
    done
    echo "   A COMMAND THROUGH ${1/:guest@/:***@} WAS NOT ANSWERED"
  }
  moved_to "$uri" && answered_on "$uri"
  stop_rabbit "$work/rabbit"
  echo "$(($(date +%s) - start)) s: the first broker stopped"
  moved_to "$uri2" && answered_on "$uri2"
  start_rabbit "$rabbit_port" "$work/rabbit"
  echo "$(($(date +%s) - start)) s: the first broker started again"
  sleep 3
  tail -n +$((said + 1)) "$work/corvel.log" | grep -q 'connected to' && echo "   MOVED WHILE THE SECOND WAS UP" ||
    echo "   still on the second broker"
  stop_rabbit "$work/rabbit2"
  echo "$(($(date +%s) - start)) s: the second broker stopped"
  moved_to "$uri" && answered_on "$uri"
  echo "the service's log, connections and failures (times cut):"
  grep -E "connected to|cannot connect|closed the connection|Disconnected" "$work/corvel.log" |
    sed -E "s/^[0-9-]+ [0-9:,]+(0x[0-9a-f]+ )?//" | cut -c1-160 | uniq -c
  ;;
stop)
  backlog=${1:-10000}
  # Stops the service with SIGTERM; prints how long it took and its exit status.
  terminate() {
    local start status
    start=$(date +%s%N)
    kill -TERM "$service_pid"
    status=0
    wait "$service_pid" || status=$?
    service_pid=
    echo "   exited with status $status after $((($(date +%s%N) - start) / 1000000)) ms"
  }
  restart() {
    build/corvel -c "$work/corvel.ini" 2>>"$work/stderr" &
    service_pid=$!
  }
  queue_depth() { rabbitctl "$work/rabbit" list_queues name messages 2>/dev/null | awk '$1 == "drill.cmd" { print $2 }'; }
  sleep 3
  # The backlog is queued while the service is away (its queue stays), all at once: the window
  # holds all of it.
  terminate >/dev/null
  build/bench/amqp_e2e_bench run --uri "$uri" --exchange norva.auth --routing-key clients.devices \
    --reply-exchange norva.api --count "$backlog" --window "$backlog" --stall-ms 60000 --setup-ms 60000 \
    --no-warm-up --label "drill=stop" >"$work/result" 2>"$work/errors" &
  load_pid=$!
  for _ in $(seq 300); do
    [ "$(queue_depth)" -ge "$backlog" ] 2>/dev/null && break
    sleep 0.2
  done
  readies=$(grep -c 'Ready: consuming' "$work/corvel.log" || true)
  restart
  for _ in $(seq 300); do
    [ "$(grep -c 'Ready: consuming' "$work/corvel.log" || true)" -gt "$readies" ] && break
    sleep 0.02
  done
  sleep "${STOP_AFTER:-0.3}"
  echo "SIGTERM ${STOP_AFTER:-0.3} s after the service, started with a backlog of $backlog, began consuming"
  terminate
  echo "   queue after the stop: $(queue_depth)"
  restart
  wait "$load_pid" || true
  cat "$work/result" "$work/errors"
  [ -s "$work/errors" ] || echo "no response came twice (the bench counts duplicates)"
  echo "the stop's lines in the log:"
  grep -E "Stopping on|Stopped" "$work/corvel.log" | sed -E "s/^[0-9-]+ //"
  # Redis down: commands are held and tried again (1 + 2 + 4 + 8 + 16 s: five tries in 31 s),
  # then a stop gives them back.
  lines_before=$(wc -l <"$work/corvel.log")
  stop_redis "$work/redis"
  echo '[{"api_key":"held","modem_ids":[1]}]' >"$work/small.json"
  senders=()
  for _ in $(seq 100); do  # no answer comes while Redis is down: each gives up after 5 s
    build/corvel-send -c "$work/corvel.ini" --uri "$uri" --exchange norva.auth -k clients.devices -t clients_devices \
      --timeout 5000 "$work/small.json" >/dev/null 2>&1 &
    senders+=($!)
  done
  wait "${senders[@]}" || true
  sleep "${OUTAGE_SECONDS:-30}"
  echo "Redis down, 100 commands sent; after ${OUTAGE_SECONDS:-30} s more, the ERROR lines of the outage:"
  tail -n +$((lines_before + 1)) "$work/corvel.log" | grep ' Error : ' | sed -E 's/^[0-9-]+ ([0-9:,]+)0x[0-9a-f]+ /\1 /' | cut -c1-160
  echo "SIGTERM with $(queue_depth) in the queue"
  terminate
  echo "   queue after the stop: $(queue_depth) (the held commands back on it)"
  tail -n 3 "$work/corvel.log" | sed -E "s/^[0-9-]+ //"
  ;;
ready)
  start=$(date +%s%N)
  # Waits for /readyz to answer with code; prints when, and the reason it gave.
  readiness_is() {  # code what
    local got body
    for _ in $(seq 600); do
      body=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$http_port/readyz" 2>/dev/null | tr -d '\n') || body=" 000"
      got=${body##* }
      if [ "$got" = "$1" ]; then
        echo "$((($(date +%s%N) - start) / 1000000)) ms: /readyz $got (${body% *}) $2"
        return 0
      fi
      sleep 0.1
    done
    echo "/readyz NEVER ANSWERED $1 $2"
  }
  mark() { start=$(date +%s%N); echo "$1"; }
  readiness_is 200 "after start-up"
  mark "Redis stopped"
  stop_redis "$work/redis"
  readiness_is 503 "after Redis went"
  mark "Redis started again"
  start_redis "$redis_port" "$work/redis"
  readiness_is 200 "with Redis back"
  mark "broker stopped"
  stop_rabbit "$work/rabbit"
  readiness_is 503 "after the broker went"
  mark "broker started again"
  start_rabbit "$rabbit_port" "$work/rabbit"
  readiness_is 200 "with the broker back"
  curl -s "http://127.0.0.1:$http_port/metrics" | grep -E '^corvel_(broker_reconnections|consuming|broker_connected)'
  ;;
esac
