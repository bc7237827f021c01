#!/usr/bin/env bash
# Runs the container image with podman, as README's "Container" tells, against a throwaway broker
# and Redis on loopback, and checks it (as root; not part of CI):
#   scripts/try_image.sh [ARCHIVE]    ARCHIVE defaults to what scripts/image.sh builds
# It must declare the exchanges and answer a command as its user, not root; its health check must
# say healthy, then unhealthy while the process is stopped (SIGSTOP), then healthy again once it
# goes on; and SIGTERM must stop it cleanly (exit status 0, "Stopped cleanly") within the stop
# timeout. podman keeps its images and containers in a temporary directory, gone on any exit.
#   CORVEL_PODMAN_OPTS="--runtime runc"   for podman itself: where crun cannot run (cgroups v1
#                                         and v2 mixed) but runc can
#   CORVEL_PODMAN_RUN_OPTS="--ulimit nofile=20000:20000 --ulimit nproc=4096:4096"
#                                         for each container: where podman's limits are over the
#                                         hard ones, which need CAP_SYS_RESOURCE to raise
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "run as root (podman with a storage of its own)" >&2; exit 1; }
command -v podman >/dev/null || { echo "podman is missing: apt-get install podman" >&2; exit 1; }
archive=$(realpath "${1:-$(scripts/image.sh | tail -n1)}")
. scripts/rabbit_local.sh

work=$(mktemp -d)
read -ra podman_opts <<<"${CORVEL_PODMAN_OPTS:-}"
read -ra run_opts <<<"${CORVEL_PODMAN_RUN_OPTS:-}"
pod() {
  podman --root "$work/storage" --runroot "$work/run" --storage-driver vfs --cgroup-manager cgroupfs \
    --events-backend file "${podman_opts[@]}" "$@" 2> >(grep -v 'systemd' >&2)  # no timers without systemd
}
cleanup() {
  pod rm -f -t 0 corvel >/dev/null 2>&1 || true
  stop_redis "$work"
  stop_rabbit "$work/rabbit"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; pod logs corvel 2>&1 | tail -n 20 >&2 || true; exit 1; }

redis_port=$(free_port)
amqp_port=$(free_port_other_than "$redis_port")
http_port=$(free_port_other_than "$redis_port" "$amqp_port")
start_redis "$redis_port" "$work"
start_rabbit "$amqp_port" "$work/rabbit"
image=$(pod load -q -i "$archive" | sed -n 's/^Loaded image: //p')
echo "loaded $image"

# The packaged configuration with this machine's servers, readable by the image's user only.
ini=$work/corvel.ini
cat >"$ini" <<EOF
[GENERAL_SETTINGS]
LOG_LEVEL=INFORM
LOG_TARGET=stderr-json
HTTP_LISTEN=0.0.0.0:$http_port
[AMQP_SETTINGS]
R_LOGIN=amqp://guest:guest@127.0.0.1:$amqp_port/
[REDIS_SETTINGS]
PORT=$redis_port
EOF
chown root:10001 "$ini"
chmod 0640 "$ini"
mount=(-v "$ini:/etc/corvel/corvel.ini:ro")
send=(run --rm -i --network host "${run_opts[@]}" "${mount[@]}" --entrypoint /usr/bin/corvel-send "$image"
  -c /etc/corvel/corvel.ini)

pod "${send[@]}" --declare-configured-exchanges >/dev/null || fail "corvel-send could not declare the exchanges"
pod run -d --name corvel --network host --stop-timeout 20 --read-only --cap-drop ALL \
  --security-opt no-new-privileges "${run_opts[@]}" "${mount[@]}" "$image" >/dev/null
health() {
  pod healthcheck run corvel >/dev/null 2>&1 || true
  pod inspect corvel --format '{{.State.Health.Status}}'
}
for _ in $(seq 50); do [ "$(health)" = healthy ] && break; sleep 0.2; done
[ "$(health)" = healthy ] || fail "not healthy after 10 s"
echo "healthy"
pid=$(pod inspect corvel --format '{{.State.Pid}}')
user=$(ps -o user= -p "$pid")
[ "$user" = 10001 ] || fail "runs as $user, not 10001"

echo '[{"api_key":"img1","client_id":7,"role":"admin","modem_ids":[101,102],"station_ids":[9]}]' |
  pod "${send[@]}" -t clients_devices -k clients.devices >/dev/null 2>&1 || fail "the command got no response"
[ "$(redis-cli -p "$redis_port" -n 2 scard client:devices:img1)" = 2 ] || fail "the command is not in Redis"
echo "a command answered and written, as user $user"

# Failures count once the start period (10 s) is over, and three in a row make it unhealthy.
kill -STOP "$pid"
for _ in $(seq 10); do [ "$(health)" = unhealthy ] && break; done
[ "$(health)" = unhealthy ] || fail "still healthy while stopped"
echo "unhealthy while stopped: $(pod inspect corvel --format '{{range .State.Health.Log}}{{.Output}}
{{end}}' | grep . | tail -n 1)"
kill -CONT "$pid"
[ "$(health)" = healthy ] || fail "not healthy again once it goes on"
echo "healthy again"

start=$(date +%s%N)
pod stop -t 20 corvel >/dev/null
took_ms=$((($(date +%s%N) - start) / 1000000))
status=$(pod inspect corvel --format '{{.State.ExitCode}}')
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
pod logs corvel 2>&1 | tail -n 1 | grep -q '"Stopped cleanly"' || fail "no \"Stopped cleanly\" line"
echo "stopped cleanly on SIGTERM in $took_ms ms, exit status 0"
echo "image checked: $archive"
