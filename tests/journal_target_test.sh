#!/usr/bin/env bash
# LOG_TARGET=journal against a real systemd-journald: in a mount namespace of its own, with a
# tmpfs over /run, so the host's journal (if any) is untouched. A command the service rejects must
# reach the journal at priority 3 with its CMD_ID and MSG_TYPE fields.
#   journal_target_test.sh CORVEL CORVEL_SEND
# Skipped (77, the reason on a "skipped:" line) where that cannot be had: without root, unshare,
# journald or the test broker, and in a chroot or container that refuses a private mount
# namespace or where journald cannot start (no cgroup of its own).
set -euo pipefail
corvel=$1 send=$2
journald=/lib/systemd/systemd-journald
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (a mount namespace and a journald of its own)"
command -v unshare >/dev/null || skip "no unshare"
[ -x "$journald" ] || skip "no $journald (systemd is not installed)"
[ -n "${CORVEL_TEST_AMQP_PORT:-}" ] || skip "no test broker (CORVEL_TEST_AMQP_PORT; scripts/test.sh starts one)"
if [ -z "${IN_NAMESPACE:-}" ]; then
  # A chroot's root is no mount point, and a container may forbid mounts: unshare says so.
  err=$(unshare -m --propagation private true 2>&1) || skip "no private mount namespace here: $err"
  exec env IN_NAMESPACE=1 unshare -m --propagation private "$0" "$@"
fi

err=$(mount -t tmpfs tmpfs /run 2>&1) || skip "cannot mount a tmpfs on /run: $err"
mkdir -p /run/systemd/journal /run/log/journal
work=$(mktemp -d)
SYSTEMD_LOG_TARGET=console "$journald" >"$work/journald.out" 2>&1 &  # its own complaints here
journald_pid=$!
trap 'kill "$journald_pid" ${corvel_pid:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -S /run/systemd/journal/socket ] && break; sleep 0.1; done
# journald exits at once without a cgroup to run in (mounted cgroupfs): the environment, not corvel.
kill -0 "$journald_pid" 2>/dev/null && [ -S /run/systemd/journal/socket ] ||
  skip "journald does not run here: $(tail -n 1 "$work/journald.out")"

queue=journal-test-$$
cat >"$work/corvel.ini" <<INI
[GENERAL_SETTINGS]
LOG_TARGET=journal
LOG_LEVEL=INFORM
LOG_FILE_PATH=$work/must-not-exist.log
[AMQP_SETTINGS]
R_LOGIN=amqp://guest:guest@127.0.0.1:$CORVEL_TEST_AMQP_PORT/
R_QUEUE=$queue
R_EXCHANGE=journal.test.out
R_BINDINGS=journal.test.in:clients.devices
INI
journal() { journalctl -D /run/log/journal -o json --no-pager "$@"; }

"$send" -c "$work/corvel.ini" --declare-configured-exchanges >/dev/null
"$corvel" -c "$work/corvel.ini" 2>"$work/corvel.err" &
corvel_pid=$!
for _ in $(seq 100); do journal | grep -q '"Ready: consuming' && break; sleep 0.1; done
journal | grep -q '"Ready: consuming' || { echo "not consuming:"; journal | tail -n 5; cat "$work/corvel.err"; exit 1; }

# A type without a handler: rejected at once, one ERROR line naming the command.
echo '{}' | "$send" -c "$work/corvel.ini" -t no_such_type -k clients.devices --timeout 500 - >/dev/null 2>&1 || true
for _ in $(seq 50); do journal PRIORITY=3 | grep -q 'Command rejected' && break; sleep 0.1; done
entry=$(journal PRIORITY=3 | grep 'Command rejected' | head -n 1) || {
  echo "no ERROR line of the rejected command; the journal:"
  journalctl -D /run/log/journal --no-pager -o short-monotonic | tail -n 20
  exit 1
}
echo "$entry" | python3 -c '
import json, sys
e = json.loads(sys.stdin.read())
assert e["PRIORITY"] == "3", e
assert len(e["CMD_ID"]) == 36 and e["CMD_ID"] in e["MESSAGE"], e
assert e["MSG_TYPE"] == "no_such_type", e
assert e["SYSLOG_IDENTIFIER"] == "corvel" and e["MESSAGE"].startswith("Command rejected, cmd_id "), e
print("journal entry:", e["MESSAGE"][:100], "PRIORITY", e["PRIORITY"], "CMD_ID", e["CMD_ID"])'
journal | python3 -c '
import json, sys
levels = {json.loads(l)["MESSAGE"][:20]: json.loads(l)["PRIORITY"] for l in sys.stdin if "corvel" in l}
assert levels.get("Ready: consuming que") == "6", levels'
[ ! -e "$work/must-not-exist.log" ] || { echo "the file target was written too"; exit 1; }
kill -TERM "$corvel_pid"
wait "$corvel_pid"
corvel_pid=
