#!/usr/bin/env bash
# Runs the service in the foreground on local defaults: installs what is missing, starts a local
# redis-server and RabbitMQ broker when none answers on the configured ports, builds, and runs
# corvel with corvel.ini.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/redis_local.sh
. scripts/rabbit_local.sh
localhost_resolves
scripts/deps.sh

config=${1:-corvel.ini}
port=$(sed -n 's/^PORT *= *\([0-9]*\).*/\1/p' "$config" | tail -n 1)
port=${port:-6379}
if ! redis_answers "$port"; then
  echo "No Redis on port $port: starting one (files in .run/redis)"
  start_redis "$port" "$PWD/.run/redis"
fi

# amqp://user:pass@host:port/vhost (or a list of them); the service's default when the key is absent.
uri=$(sed -n 's/^R_LOGIN *= *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' "$config" 2>/dev/null | tail -n 1) || true
uri=${uri:-amqp://guest:guest@localhost/}
uri=${uri%%,*}  # of a list, the first broker
authority=${uri#*://}
authority=${authority%%/*}
host_port=${authority##*@}
amqp_port=5672
[[ $host_port =~ :([0-9]+)$ ]] && amqp_port=${BASH_REMATCH[1]}
rabbit_job=
if ! rabbit_answers "$amqp_port"; then
  echo "No RabbitMQ on port $amqp_port: starting one (files in .run/rabbit)"
  # It boots while the build runs.
  start_rabbit "$amqp_port" "$PWD/.run/rabbit" &
  rabbit_job=$!
fi

scripts/build.sh
[ -z "$rabbit_job" ] || wait "$rabbit_job"
# The service never declares exchanges; peers normally do. Make those of the configuration.
build/corvel-send -c "$config" --declare-configured-exchanges
exec build/corvel -c "$config"
