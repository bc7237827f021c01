#!/usr/bin/env bash
# Runs the benchmarks against throwaway local servers.
#   scripts/bench.sh                 the promotion benchmark, then the end-to-end one, with their
#                                    defaults
#   scripts/bench.sh promotion [KEYS [RUNS]]
#                                    the promotion benchmark only: KEYS staging keys (default
#                                    1000000) promoted RUNS times (default 3) by the service's code
#                                    and by redis-cli --pipe of the same commands, taking turns
#   scripts/bench.sh amqp [ROUNDS [SMALL [LARGE]]]
#                                    the end-to-end one only: ROUNDS rounds (default 3) of SMALL
#                                    small commands (default 20000) and LARGE large ones (default 200)
# The end-to-end benchmark drives build/corvel through a throwaway rabbitmq-server, side by side in
# each round with bench/null_service (the same messaging, a handler that does nothing; null150 has
# it block 150 us per command, which puts it near the service's pace) and with redis-cli --pipe of
# the Redis commands the service writes; the variants take turns going first.
set -euo pipefail
cd "$(dirname "$0")/.."
what=all
case "${1:-}" in
promotion | amqp)
  what=$1
  shift
  ;;
esac
scripts/deps.sh
scripts/build.sh -DCORVEL_BENCH=ON >/dev/null
. scripts/rabbit_local.sh

work=$(mktemp -d)
redis_port=$(free_port)
service_pid=
rabbit_started=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
  if [ -n "$rabbit_started" ]; then stop_rabbit "$work/rabbit"; fi
  stop_redis "$work/redis"
  rm -rf "$work"
}
trap cleanup EXIT
start_redis "$redis_port" "$work/redis"

fill_staging_keys() {  # count
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) { k = "tmp:dev:clients:" i; c = "c" (i % 10)
    printf "*3\r\n$4\r\nSADD\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length(c), c } }' |
    redis-cli -p "$redis_port" -n 2 --pipe >/dev/null
}

promotion_bench() {  # keys runs
  local keys=${1:-1000000} runs=${2:-3} round start end
  echo "promotion of $keys staging keys, redis-server on port $redis_port; $runs rounds"
  for round in $(seq "$runs"); do
    redis-cli -p "$redis_port" flushall >/dev/null
    fill_staging_keys "$keys"
    # The reference: the same SELECT, MULTI, RENAMEs and EXEC through redis-cli --pipe (the
    # listing is not timed for it).
    redis-cli -p "$redis_port" -n 2 --scan --pattern 'tmp*' |
      awk 'BEGIN { printf "*2\r\n$6\r\nSELECT\r\n$1\r\n2\r\n*1\r\n$5\r\nMULTI\r\n" }
        { l = substr($0, 5); printf "*3\r\n$6\r\nRENAME\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length($0), $0, length(l), l }
        END { printf "*1\r\n$4\r\nEXEC\r\n" }' >"$work/renames.resp"
    start=$(date +%s%N)
    redis-cli -p "$redis_port" --pipe <"$work/renames.resp" >/dev/null
    end=$(date +%s%N)
    echo "round $round pipe ms=$(((end - start) / 1000000))"
    redis-cli -p "$redis_port" flushall >/dev/null
    fill_staging_keys "$keys"
    echo "round $round $(build/bench/promotion_bench "$redis_port" 2>/dev/null)"
  done
}

# One run of one variant; appends its result line to $results.
run_one() {  # workload variant round count
  local workload=$1 variant=$2 round=$3 count=$4 label shape=$1 queue binary status=0
  label="workload=$workload variant=$variant round=$round"
  redis-cli -p "$redis_port" flushall >/dev/null
  if [ "$variant" = pipe ]; then
    build/bench/amqp_e2e_bench pipe --redis-port "$redis_port" --shape "$shape" --count "$count" \
      --watch "redis=$redis_pid" --label "$label" >>"$results"
    tail -n 1 "$results" | sed 's/^result /  /; s/ cpu_k.*//'
    return
  fi
  # A queue of its own per run, so nothing left over from an earlier run is counted.
  queue="bench.cmd.$workload.$variant.$round"
  cat >"$work/service.ini" <<EOF
[GENERAL_SETTINGS]
LOG_FILE_PATH=$work/service.log
LOG_LEVEL=ERROR
[AMQP_SETTINGS]
R_LOGIN=$uri
R_EXCHANGE=norva.api
R_VHOST=/
R_QUEUE=$queue
R_PREF=100
R_BINDINGS="norva.auth:clients.devices"
[REDIS_SETTINGS]
HOST=127.0.0.1
PORT=$redis_port
NAME=corvel
EOF
  binary=build/corvel
  local args=()
  case $variant in
  null*)
    # nullN: the do-nothing handler blocking N us per command, at about the service's pace.
    binary=build/bench/null_service
    [ "$variant" != null ] && args=(--delay-us "${variant#null}")
    ;;
  esac
  # The service writes diagnostic lines to standard error for every command.
  "$binary" -c "$work/service.ini" "${args[@]}" >/dev/null 2>&1 &
  service_pid=$!
  build/bench/amqp_e2e_bench run --uri "$uri" --exchange norva.auth --routing-key clients.devices \
    --reply-exchange norva.api --shape "$shape" --count "$count" --window "$window" \
    --watch "service=$service_pid" --watch "broker=$broker_pid" --watch "redis=$redis_pid" \
    --label "$label" >>"$results" || status=$?
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
  if [ "$status" -ne 0 ]; then
    echo "the $variant run of round $round ($workload) failed; the service's log:" >&2
    tail -n 20 "$work/service.log" >&2 2>/dev/null || true
    return "$status"
  fi
  build/bench/amqp_e2e_bench delete-queue --uri "$uri" --queue "$queue"
  # At ERROR the service logs only what went wrong: a returned or rejected command, a lost link.
  if [ -s "$work/service.log" ]; then
    echo "  the $variant run logged errors:" >&2
    tail -n 5 "$work/service.log" >&2
    : >"$work/service.log"
  fi
  tail -n 1 "$results" | sed 's/^result /  /; s/ cpu_k.*//'
}

amqp_bench() {  # rounds small large
  local rounds=${1:-3} small=${2:-20000} large=${3:-200} rabbit_port round i
  rabbit_port=$(free_port_other_than "$redis_port")
  RABBIT_OWNER_PID=$$ start_rabbit "$rabbit_port" "$work/rabbit"
  rabbit_started=1
  uri="amqp://guest:guest@127.0.0.1:$rabbit_port/"
  broker_pid=$(cat "$work/rabbit/rabbit.pid")
  redis_pid=$(cat "$work/redis/redis.pid")
  results=$work/results
  : >"$results"
  build/corvel-send -c "$work/none.ini" --uri "$uri" --declare-exchange norva.auth --declare-exchange norva.api >/dev/null
  # Bounded, so the broker's memory stays flat whatever the consumer's speed.
  window=2000

  echo "end to end through rabbitmq-server on port $rabbit_port, redis-server on port $redis_port; $rounds rounds"
  # The first run after the broker has started is slower than the rest: one untimed run first.
  run_one small service 0 2000 >/dev/null
  : >"$results"
  local small_variants=(service null null150) large_variants=(service pipe null) n
  for round in $(seq "$rounds"); do
    n=${#small_variants[@]}
    for i in $(seq 0 $((n - 1))); do
      run_one small "${small_variants[$(((i + round - 1) % n))]}" "$round" "$small"
    done
    n=${#large_variants[@]}
    for i in $(seq 0 $((n - 1))); do
      run_one large "${large_variants[$(((i + round - 1) % n))]}" "$round" "$large"
    done
  done
  echo
  echo "small: clients_devices of 1 client, 2 modems, 1 station, $small per run; large: 100 clients x 10 modems x 2 stations, $large per run"
  build/bench/amqp_e2e_bench summary "$results"
  cp "$results" build/bench/amqp_e2e_results.txt
}

case $what in
promotion) promotion_bench "$@" ;;
amqp) amqp_bench "$@" ;;
all)
  promotion_bench
  echo
  amqp_bench
  ;;
esac
