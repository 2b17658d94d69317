#!/bin/bash
# Builds the Debian package and installs it by the README's Install section,
# its commands as they stand (and, first, release.sh's refusal without a
# maintainer), checks it with lintian and checks what an operator gets: the manual renders without warnings, the
# unit passes systemd-analyze verify, and the installed program, started the
# way the unit starts it (its ExecStart, User and environment file) but
# without systemd, relays bytes to a simulated device and exits 0 on SIGTERM.
# The system calls of one session are checked against the unit's
# SystemCallFilter=, and the README's firewall rule is tried in network
# namespaces, as is -bind on an address that comes up after the start. The
# settings-file name the README gives for a /dev/serial/by-id device is
# checked against systemd-escape and the unit. Then an instance is enabled
# and configured as the README says, the README's other examples are run
# (.ci/readme.sh), the package is purged, and nothing it or the instance
# made may be left. Runs as root, in CI or a throwaway container only (.ci/lib.sh);
# exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/lib.sh
. .ci/readme.sh
ci_take_disposable_flag "$@"
ci_require_disposable "installs serialgate and purges it, and with it every settings file in /etc/serialgate, the instances' drop-ins and enable links"

# Where the README's release.sh line builds and puts the package.
BUILD=build-release-linux
WORK=$(mktemp -d)
SIMDEV_PID=
GATE_PID=
FW_PID=
INSTANCE_CONF=
NETNS=()

fail() {
  echo "package: FAIL: $*" >&2
  for f in "$WORK"/*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

cleanup() {
  # Only what this script started, by pid.
  [ -n "$GATE_PID" ] && kill -KILL "$GATE_PID" 2>/dev/null || true
  [ -n "$FW_PID" ] && kill -KILL "$FW_PID" 2>/dev/null || true
  for ns in "${NETNS[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  [ -n "$SIMDEV_PID" ] && kill -TERM "$SIMDEV_PID" 2>/dev/null || true
  [ -n "$INSTANCE_CONF" ] && rm -f "$INSTANCE_CONF"
  readme_cleanup
  rm -rf "$WORK"
}
trap cleanup EXIT

step() { echo "package: $*"; }

export DEBIAN_FRONTEND=noninteractive
# systemd only for systemd-analyze and systemd-sysusers; nothing is booted.
ci_install g++ cmake make dpkg-dev gzip man-db groff-base util-linux passwd systemd \
  init-system-helpers file strace python3 python3-serial socat lintian nftables iproute2 \
  >"$WORK/apt-get.log" 2>&1 || fail "apt-get install"

readme_classify

# --- The maintainer ----------------------------------------------------------
# Without one, release.sh stops before it builds anything, with one line that
# says what to set.
status=0
out=$(env -u DEBFULLNAME -u DEBEMAIL bash packaging/release.sh --no-windows 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] || fail "release.sh without a maintainer: exit status $status, not 2"
[ "$(wc -l <<<"$out")" -eq 1 ] && grep -qF "set DEBFULLNAME and DEBEMAIL" <<<"$out" \
  || fail "release.sh without a maintainer says: $out"
step "release.sh without a maintainer: '$out', exit status 2"
# DEBFULLNAME|DEBEMAIL|the maintainer named, or ! and what the refusal names
MAINTAINER_CASES="
|ci@serialgate.example.org|!set DEBFULLNAME
serialgate CI||!set DEBEMAIL
serialgate CI|ci@serialgate.example.org|serialgate CI <ci@serialgate.example.org>
|serialgate CI <ci@serialgate.example.org>|serialgate CI <ci@serialgate.example.org>
Another Name|serialgate CI <ci@serialgate.example.org>|Another Name <ci@serialgate.example.org>
|localhost|!set DEBFULLNAME"
while IFS='|' read -r name email want; do
  [ -n "$want" ] || continue
  vars=()
  [ -n "$name" ] && vars+=("DEBFULLNAME=$name")
  [ -n "$email" ] && vars+=("DEBEMAIL=$email")
  status=0
  got=$(env -u DEBFULLNAME -u DEBEMAIL "${vars[@]}" bash packaging/release.sh --print-maintainer 2>&1) \
    || status=$?
  case $want in
    '!'*) [ "$status" -eq 2 ] && grep -qF "${want#!}" <<<"$got" \
            || fail "release.sh with DEBFULLNAME='$name' DEBEMAIL='$email': '$got' (status $status)" ;;
    *) [ "$status" -eq 0 ] && [ "$got" = "$want" ] \
         || fail "release.sh with DEBFULLNAME='$name' DEBEMAIL='$email': '$got', not '$want'" ;;
  esac
done <<<"$MAINTAINER_CASES"
step "release.sh takes the maintainer from DEBFULLNAME and DEBEMAIL as Debian's tools do"

# --- Build the package -------------------------------------------------------
# The README's Install section, as it stands, with sudo standing for root;
# its last line, the install, comes below.
mapfile -t INSTALL < <(readme_block_with '^packaging/release\.sh ')
[ "${#INSTALL[@]}" -ge 2 ] || fail "no Install block (packaging/release.sh) in the README"
[[ ${INSTALL[-1]} == *"apt install"* ]] || fail "the README's Install block does not end in apt install: ${INSTALL[-1]}"
step "building the .deb by the README: ${INSTALL[*]:0:${#INSTALL[@]}-1}"
bash -c "set -e; $(printf '%s\n' "${INSTALL[@]:0:${#INSTALL[@]}-1}")" >"$WORK/release.log" 2>&1 \
  || fail "the README's Install commands: $(tail -n 20 "$WORK/release.log")"
DEB=$(ls out/serialgate_*_amd64.deb)
step "built $DEB"
MAINTAINER=$(bash -c "$(printf '%s\n' "${INSTALL[@]}" | grep '^export ')"$'\n''echo "$DEBFULLNAME <$DEBEMAIL>"')

# --- lintian -----------------------------------------------------------------
[ "$(dpkg-deb -f "$DEB" Maintainer)" = "$MAINTAINER" ] || fail "Maintainer is not the README's DEBFULLNAME <DEBEMAIL>"
zcat "$BUILD/packaging/changelog.gz" | grep -qF " -- $MAINTAINER  " \
  || fail "the changelog does not name the README's maintainer"
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$DEB" \
  >"$WORK/lintian.log" 2>&1 || fail "lintian: $(grep -v '^running with root' "$WORK/lintian.log")"
[ -z "$(grep -v '^running with root' "$WORK/lintian.log")" ] \
  || fail "lintian: $(cat "$WORK/lintian.log")"
step "lintian: nothing to report, not even pedantic or info tags (Maintainer: $MAINTAINER)"

# --- Install it --------------------------------------------------------------
if dpkg-query -W -f='${Status}' serialgate 2>/dev/null | grep -q installed; then
  ci_apt_get purge -y -q serialgate >/dev/null
fi
# What a purge must return to: every name below these directories (the
# account files change in content, not in name; their backups may appear).
snapshot() {
  find /etc /usr /var/lib/systemd /var/lib/dpkg/info -xdev \
    ! -path /etc/passwd- ! -path /etc/group- ! -path /etc/shadow- ! -path /etc/gshadow- \
    ! -path /etc/.pwd.lock 2>/dev/null | sort
}
snapshot >"$WORK/before-install.txt"
eval "${INSTALL[-1]}" >"$WORK/apt.log" 2>&1 || fail "${INSTALL[-1]}: $(tail -n 20 "$WORK/apt.log")"
step "installed by the README: ${INSTALL[-1]}"

UNIT=/usr/lib/systemd/system/serialgate@.service
for f in /usr/bin/serialgate "$UNIT" /usr/lib/sysusers.d/serialgate.conf \
         /usr/share/man/man1/serialgate.1.gz /etc/serialgate/instance.conf.example; do
  [ -e "$f" ] || fail "package did not install $f"
done
[ "$(man -w serialgate)" = /usr/share/man/man1/serialgate.1.gz ] || fail "man -w serialgate"

SVC_USER=$(sed -n 's/^User=//p' "$UNIT")
SVC_GROUP=$(sed -n 's/^Group=//p' "$UNIT")
getent passwd "$SVC_USER" >/dev/null || fail "no user $SVC_USER after install"
[ "$(id -u "$SVC_USER")" -ne 0 ] || fail "$SVC_USER is root"
id -nG "$SVC_USER" | tr ' ' '\n' | grep -qx dialout || fail "$SVC_USER is not in dialout"
step "installed; user $SVC_USER ($(id "$SVC_USER"))"

# --- Manual page -------------------------------------------------------------
check_manual() {
  local out warn
  out=$(MANWIDTH=80 MANPAGER=cat man --warnings "$@" 2>"$WORK/man-warnings.log") || fail "man $*"
  warn=$(cat "$WORK/man-warnings.log")
  [ -z "$warn" ] || fail "man $* warns: $warn"
  for heading in "SERIALGATE(1)" OPTIONS "DEVICE NAMES" LOG "EXIT STATUS" EXAMPLES; do
    grep -qF "$heading" <<<"$out" || fail "man $*: no $heading"
  done
}
check_manual ./packaging/serialgate.1
check_manual -l /usr/share/man/man1/serialgate.1.gz
version=$(dpkg-deb -f "$DEB" Version)
MANWIDTH=80 MANPAGER=cat man -l /usr/share/man/man1/serialgate.1.gz 2>/dev/null | tail -n1 \
  | grep -q "^serialgate $version " || fail "the manual's footer does not name version $version"
step "manual renders without warnings; its footer names version $version, as the package does"

# --- Unit --------------------------------------------------------------------
check_readme_command_line "$UNIT"
if command -v systemd-analyze >/dev/null; then
  # verify exits 0 on unknown keys and bad values, so any output fails too.
  out=$(cd "$WORK" && systemd-analyze verify serialgate@ttyUSB0.service 2>&1) \
    || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  step "systemd-analyze verify serialgate@ttyUSB0.service: clean"
  cp "$UNIT" "$WORK/serialgate@ttyUSB0.service"
  systemd-analyze security --offline=yes --no-pager "$WORK/serialgate@ttyUSB0.service" 2>/dev/null \
    | grep -i "overall exposure" || true
else
  step "no systemd-analyze here; unit not verified"
fi

# --- Run it the way the unit does, against a simulated device ---------------
"$BUILD/simdev" >"$WORK/simdev.out" 2>"$WORK/simdev.log" &
SIMDEV_PID=$!
for _ in $(seq 50); do
  [ -s "$WORK/simdev.out" ] && break
  sleep 0.1
done
PTY=$(head -n1 "$WORK/simdev.out")
[ -c "$PTY" ] || fail "simdev gave no device (got '$PTY')"

# Instance name as systemd would have it: the path below /dev, escaped
# (%i); %I is it unescaped, the path itself.
INSTANCE_PATH=${PTY#/dev/}
INSTANCE=$(systemd-escape --path "$INSTANCE_PATH")
[ "$(systemd-escape -u "$INSTANCE")" = "$INSTANCE_PATH" ] || fail "systemd-escape does not undo itself"
# systemd puts a ${NAME} word in as one argument, empty or not; the shell
# that stands in for it here must be told.
EXEC=$(sed -n 's/^ExecStart=//p' "$UNIT" | sed 's/\${\([A-Z_]*\)}/"${\1}"/g')
EXEC=${EXEC//%I/$INSTANCE_PATH}
EXEC=${EXEC//%i/$INSTANCE}
ENV_DEFAULTS=$(sed -n 's/^Environment=//p' "$UNIT")
ENV_FILE=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$UNIT")
ENV_FILE=${ENV_FILE//%I/$INSTANCE_PATH}
ENV_FILE=${ENV_FILE//%i/$INSTANCE}
[ -n "$EXEC" ] && [ -n "$ENV_FILE" ] || fail "unit has no ExecStart or EnvironmentFile"

# Starts the installed program as the unit would: its Environment= defaults,
# then the instance's settings file, then ExecStart as User= with the groups
# of that user.
launch_as_unit() {
  INSTANCE_CONF=$ENV_FILE
  # The example as an operator copies it, every line commented out, with
  # LISTEN and ALLOW set below: this machine's IPv4 clients alone.
  mkdir -p "$(dirname "$INSTANCE_CONF")"
  { cat /etc/serialgate/instance.conf.example; echo "LISTEN=$1"; echo "ALLOW=127.0.0.0/8"; } \
    >"$INSTANCE_CONF"
  (
    eval "export $ENV_DEFAULTS"
    set -a
    # shellcheck disable=SC1090
    . "$INSTANCE_CONF"
    set +a
    eval "exec setpriv --reuid=$SVC_USER --regid=$SVC_GROUP --init-groups --no-new-privs -- $EXEC"
  ) 2>"$WORK/gate.log" &
  GATE_PID=$!
}

# Sets PORT and GATE_PID, with the program ready for clients.
start_on_free_port() {
  local launch=$1
  PORT=
  for _ in 1 2 3 4 5; do
    local candidate=$((20000 + RANDOM % 20000))
    : >"$WORK/gate.log"
    "$launch" "$candidate"
    for _ in $(seq 50); do
      if grep -q "Start exchange data" "$WORK/gate.log"; then
        PORT=$candidate
        return 0
      fi
      kill -0 "$GATE_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$GATE_PID" 2>/dev/null && fail "no 'Start exchange data' within 5 s"
    wait "$GATE_PID" || true
    GATE_PID=
  done
  fail "could not start on any port"
}

# Leaves the connection open on fd 3, so that the stop comes mid-session.
round_trip() {
  head -c 4096 /dev/urandom >"$WORK/sent"
  exec 3<>"/dev/tcp/127.0.0.1/$PORT" || fail "connect"
  cat "$WORK/sent" >&3
  timeout 10 head -c 4096 <&3 >"$WORK/received" || true
  cmp -s "$WORK/sent" "$WORK/received" \
    || fail "round trip: sent 4096 bytes, got $(stat -c %s "$WORK/received") back, or different ones"
  grep -q "Serail->TCP" "$WORK/gate.log" || fail "no relay lines in the log"
}

# SIGTERM, the unit's KillSignal, to the program; GATE_PID must then end
# with status 0.
stop_gate() {
  local pid=$1 status=0
  kill -TERM "$pid"
  timeout 15 tail --pid="$GATE_PID" -f /dev/null || fail "still running 15 s after SIGTERM"
  wait "$GATE_PID" || status=$?
  GATE_PID=
  exec 3<&-
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
  tail -n1 "$WORK/gate.log" | grep -q "Shutdown.$" || fail "last log line is not Shutdown."
}

start_on_free_port launch_as_unit
[ "$(stat -c %U "/proc/$GATE_PID")" = "$SVC_USER" ] || fail "not running as $SVC_USER"
step "running as $SVC_USER: $(tr '\0' ' ' <"/proc/$GATE_PID/cmdline")"
# BIND unset in the settings file: -bind gets the unit's empty default, one
# empty argument, which is every address; ALLOW as set; RFC2217 unset: raw
# bytes; CONTROL_BATCH unset: each line change at once; CLIENTS unset: one
# at a time; HOLD unset: the session ends with its device; TAKEOVER unset: a
# newcomer waits.
[ "$(tr '\0' '\n' <"/proc/$GATE_PID/cmdline" | tail -n12 | tr '\n' '|')" \
  = "-control-batch|0|-bind||-allow|127.0.0.0/8|-rfc2217=false|-clients|1|-hold|0|-takeover=false|" ] \
  || fail "the unit's command line does not end in -control-batch 0 -bind '' -allow 127.0.0.0/8 -rfc2217=false -clients 1 -hold 0 -takeover=false"

# ALLOW: a client from ::1 is turned away before the device is opened.
exec 3<>"/dev/tcp/::1/$PORT" || fail "connect to ::1"
timeout 5 cat <&3 >"$WORK/reply" 2>/dev/null || true
exec 3<&-
[ ! -s "$WORK/reply" ] || fail "a client outside ALLOW got '$(cat "$WORK/reply")'"
for _ in $(seq 50); do
  grep -q "Refused \[::1\]:[0-9]*: not in -allow" "$WORK/gate.log" && break
  sleep 0.1
done
grep -q "Refused \[::1\]:[0-9]*: not in -allow" "$WORK/gate.log" \
  || fail "no line refusing the client from ::1: $(cat "$WORK/gate.log")"
grep -q "Accepted" "$WORK/gate.log" && fail "the refused client was accepted"
step "ALLOW=127.0.0.0/8 reaches the command line; a client from ::1 is refused with one line"

# The pty belongs to root's tty group: the service user may not open it, and
# the client gets the failure line.
exec 3<>"/dev/tcp/127.0.0.1/$PORT" || fail "connect"
timeout 5 cat <&3 >"$WORK/reply" || true
exec 3<&-
printf 'Open serial port failure\n' | cmp -s - "$WORK/reply" \
  || fail "expected the failure line, got '$(cat "$WORK/reply")'"
grep -q "Permission denied" "$WORK/gate.log" || fail "the refused open was not for want of permission"

# A serial device as udev makes it: group dialout, rw for the group.
chgrp dialout "$PTY"
chmod 660 "$PTY"
round_trip
step "4096 random bytes came back unchanged through the device"
stop_gate "$GATE_PID"
step "SIGTERM during the session: exit 0 after '$(tail -n1 "$WORK/gate.log")'"
grep -q '^[A-Z]' /etc/serialgate/instance.conf.example \
  && fail "instance.conf.example sets something; its lines would override drop-ins"
rm -f "$INSTANCE_CONF"
[ "$(dirname "$INSTANCE_CONF")" = /etc/serialgate ] || rmdir "$(dirname "$INSTANCE_CONF")"
INSTANCE_CONF=

# --- System calls against the unit's filter ----------------------------------
# Under systemd a system call outside SystemCallFilter= fails with EPERM,
# which no test without systemd would notice; so one session and a stop are
# traced and compared with the filter.
launch_traced() {
  strace -f -qq -o "$WORK/strace.txt" /usr/bin/serialgate -port "$PTY" -listen "$1" 2>"$WORK/gate.log" &
  GATE_PID=$!
}
if command -v systemd-analyze >/dev/null; then
  start_on_free_port launch_traced
  round_trip
  stop_gate "$(cat "/proc/$GATE_PID/task/$GATE_PID/children")"
  systemd-analyze syscall-filter --no-pager >"$WORK/syscall-groups.txt" 2>/dev/null
  python3 packaging/syscall-filter-check.py "$UNIT" "$WORK/syscall-groups.txt" "$WORK/strace.txt" \
    || fail "system calls outside the unit's filter"
else
  step "no systemd-analyze here; system calls not checked"
fi

# --- The README's firewall rule ---------------------------------------------
# The program listens in one network namespace; a second one, joined to it by
# a veth link, holds clients with an address the rule allows and one it does
# not, for IPv4 and IPv6 alike; the first one's loopback is a local client.
# The rule is taken from the README as it stands, with its example networks
# replaced by these.
extract_firewall_rule() {
  awk '/^```nft/ { inside = 1; next }
       inside && /^```/ { exit }
       inside { print }' README.md
}
extract_firewall_rule | sed -e 's|192\.168\.1\.0/24|10.231.0.0/28|' -e 's|2001:db8:1::/64|fd31::/120|' \
  >"$WORK/rule.nft"
grep -q 'table inet' "$WORK/rule.nft" || fail "no nftables rule found in the README"
grep -q '10.231.0.0/28' "$WORK/rule.nft" && grep -q 'fd31::/120' "$WORK/rule.nft" \
  || fail "the README's rule does not use 192.168.1.0/24 and 2001:db8:1::/64 as its examples"

NS_SRV=sgpkg-srv-$$
NS_CLI=sgpkg-cli-$$
ip netns add "$NS_SRV"
NETNS+=("$NS_SRV")
ip netns add "$NS_CLI"
NETNS+=("$NS_CLI")
ip -n "$NS_SRV" link add vs type veth peer name vc netns "$NS_CLI"
ip -n "$NS_SRV" link set lo up
ip -n "$NS_CLI" link set lo up
ip -n "$NS_SRV" link set vs up
ip -n "$NS_CLI" link set vc up
ip -n "$NS_SRV" addr add 10.231.0.1/24 dev vs
ip -n "$NS_SRV" addr add fd31::1/64 dev vs nodad
ip -n "$NS_CLI" addr add 10.231.0.2/24 dev vc
ip -n "$NS_CLI" addr add 10.231.0.100/24 dev vc
ip -n "$NS_CLI" addr add fd31::2/64 dev vc nodad
ip -n "$NS_CLI" addr add fd31::1:2/64 dev vc nodad

# Starts serialgate in the server namespace with the arguments after the
# log file's name, and waits until it serves; FW_PID is its pid.
start_in_namespace() {
  local log=$1
  shift
  ip netns exec "$NS_SRV" /usr/bin/serialgate -port "$PTY" "$@" 2>"$log" &
  FW_PID=$!
  for _ in $(seq 50); do
    grep -q "Start exchange data" "$log" && return 0
    sleep 0.1
  done
  fail "no 'Start exchange data' in the namespace: serialgate $*"
}
start_in_namespace "$WORK/firewall-gate.log" -listen 5500

# Prints "echo" when a line sent from src to dst came back through the
# device, "blocked" when no connection was made within 3 s.
probe() {
  ip netns exec "$1" python3 - "$2" "$3" "${4:-5500}" <<'PY'
import socket, sys
src, dst, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(socket.AF_INET6 if ":" in dst else socket.AF_INET, socket.SOCK_STREAM)
s.settimeout(3)
try:
    s.bind((src, 0))
    s.connect((dst, port))
    s.sendall(b"ping\n")
    got = b""
    while len(got) < 5:
        part = s.recv(5 - len(got))
        if not part:
            break
        got += part
    print("echo" if got == b"ping\n" else "got %r" % got)
except socket.timeout:
    print("blocked")
except OSError as e:
    print("error: %s" % e.strerror)
PY
}

# namespace, source, destination, expected with the rule
FIREWALL_CASES="
$NS_SRV 127.0.0.1    127.0.0.1 echo
$NS_SRV ::1          ::1       echo
$NS_CLI 10.231.0.2   10.231.0.1 echo
$NS_CLI fd31::2      fd31::1   echo
$NS_CLI 10.231.0.100 10.231.0.1 blocked
$NS_CLI fd31::1:2    fd31::1   blocked"
check_probes() {
  local with_rule=$1 ns src dst expected got
  while read -r ns src dst expected; do
    [ -n "$ns" ] || continue
    [ "$with_rule" = yes ] || expected=echo
    got=$(probe "$ns" "$src" "$dst")
    [ "$got" = "$expected" ] || fail "firewall (rule loaded: $with_rule): $src -> $dst: $got, expected $expected"
  done <<<"$FIREWALL_CASES"
}
check_probes no
ip netns exec "$NS_SRV" nft -f "$WORK/rule.nft" || fail "nft -f the README's rule"
check_probes yes
step "firewall: the README's nftables rule lets in loopback and the allowed networks, IPv4 and IPv6, and keeps out the rest"
kill -TERM "$FW_PID"
wait "$FW_PID" || fail "serialgate in the namespace: exit status $?"
FW_PID=

# -bind on an address that is not up yet, as at boot: the program starts,
# and serves the address once it is there.
start_in_namespace "$WORK/bind-gate.log" -listen 5501 -bind 10.231.0.50
ip -n "$NS_SRV" addr add 10.231.0.50/24 dev vs
got=$(probe "$NS_CLI" 10.231.0.2 10.231.0.50 5501)
[ "$got" = echo ] || fail "-bind 10.231.0.50 once the address is up: $got"
got=$(probe "$NS_CLI" 10.231.0.2 10.231.0.1 5501)
[ "$got" != echo ] || fail "-bind 10.231.0.50 also serves 10.231.0.1"
kill -TERM "$FW_PID"
wait "$FW_PID" || fail "serialgate -bind in the namespace: exit status $?"
FW_PID=
step "-bind: an address that came up after the start is served, another address of the host is not"
for ns in "${NETNS[@]}"; do ip netns del "$ns"; done
NETNS=()

# --- The settings file of a /dev/serial/by-id device ------------------------
# The README's example, run as it stands (without sudo and --now: no systemd
# runs here), must name the unit systemd-escape names and the settings file
# that the unit's EnvironmentFile= then reads.
check_readme_settings_name() {
  local block device unit instance expected conf
  # The example sits in a list item: its lines are indented. It is the
  # shell block that runs systemd-escape --template.
  block=$(awk '/^ *```sh/ { inside = 1; buf = ""; next }
               inside && /^ *```/ { inside = 0; if (buf ~ /systemd-escape --template/) { printf "%s", buf; exit } next }
               inside { line = $0; sub(/^ +/, "", line); buf = buf line "\n" }' README.md)
  [ -n "$block" ] || fail "no by-id settings example in the README"
  device=$(sed -n 's/.*--template=serialgate@.service \([^)" ]*\).*/\1/p' <<<"$block" | head -n1)
  [ -n "$device" ] || fail "the README's by-id example runs no systemd-escape"
  unit=$(systemd-escape --template=serialgate@.service "$device")
  grep -qF "# $unit" <<<"$block" || fail "the README does not print the unit name $unit"
  instance=${unit#serialgate@}
  instance=${instance%.service}
  # What EnvironmentFile= names for that instance, %I and %i filled in as
  # systemd does (systemd.unit(5): %I is the instance unescaped).
  expected=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$UNIT")
  expected=${expected//%I/$(systemd-escape -u "$instance")}
  expected=${expected//%i/$instance}
  conf=$(sed -n 's/^sudo cp [^ ]* //p' <<<"$block" | head -n1)
  [ "$conf" = "$expected" ] \
    || fail "the README's settings file for $device is '$conf'; the unit reads '$expected'"
  (
    set -e
    eval "$(sed -e 's/^sudo //' -e 's/ --now//' -e '/^sudoedit/d' <<<"$block")"
  ) >"$WORK/by-id.log" 2>&1 || fail "the README's by-id example: $(cat "$WORK/by-id.log")"
  [ -f "$expected" ] && ls /etc/systemd/system/*.wants/"$unit" >/dev/null 2>&1 \
    || fail "the README's by-id example made no $expected or no enable link"
  step "README: $device is $unit, its settings $expected, as the unit reads them"
}

# --- Settings path of an install without the package ------------------------
# cmake --install puts everything below its prefix, the unit's settings
# directory too; the README must say where that is for /usr/local.
cmake -S . -B "$WORK/local-install" -DSERIALGATE_TESTS=OFF >"$WORK/local-install.log" 2>&1 \
  || fail "cmake with the default prefix: $(cat "$WORK/local-install.log")"
grep -qx 'EnvironmentFile=-/usr/local/etc/serialgate/%I.conf' \
  "$WORK/local-install/packaging/serialgate@.service" \
  || fail "a /usr/local install's unit does not read /usr/local/etc/serialgate/%I.conf"
grep -qF '/usr/local/etc/serialgate/' README.md \
  || fail "the README does not name /usr/local/etc/serialgate/ for an install without the package"
step "cmake --install (/usr/local): the unit reads /usr/local/etc/serialgate/%I.conf, as the README says"

# --- An instance as an administrator sets one up -----------------------------
# The README's commands for ttyUSB0 (the editor left out); systemctl enable
# works on the files without a running systemd, which --now would need.
while IFS= read -r cmd; do
  [ "$(readme_example_kind "$cmd")" = instance ] || continue
  eval "${cmd/ --now/}" >>"$WORK/enable.log" 2>&1 || fail "the README's '$cmd': $(cat "$WORK/enable.log")"
done < <(readme_block_with 'systemctl enable --now serialgate@ttyUSB0$')
ls /etc/systemd/system/*.wants/serialgate@ttyUSB0.service >/dev/null 2>&1 \
  || fail "the README's systemctl enable made no link"
[ -f /etc/serialgate/ttyUSB0.conf ] || fail "the README's cp made no /etc/serialgate/ttyUSB0.conf"
check_readme_settings_name
# What "systemctl edit" writes, with the README's address allow-list.
mkdir -p /etc/systemd/system/serialgate@ttyUSB0.service.d
printf '[Service]\nIPAddressDeny=any\nIPAddressAllow=localhost 192.168.1.0/24 2001:db8:1::/64\n' \
  >/etc/systemd/system/serialgate@ttyUSB0.service.d/override.conf
out=$(cd "$WORK" && systemd-analyze verify serialgate@ttyUSB0.service 2>&1) \
  || fail "systemd-analyze verify with the drop-in: $out"
[ -z "$out" ] || fail "systemd-analyze verify with the drop-in: $out"
step "instance enabled, with a settings file and an address allow-list drop-in that systemd accepts"

# --- The README's other examples --------------------------------------------
check_readme_examples

# --- Remove it again ---------------------------------------------------------
ci_apt_get purge -y -q serialgate >"$WORK/purge.log" 2>&1 || fail "purge"
snapshot >"$WORK/after-purge.txt"
left=$(diff "$WORK/before-install.txt" "$WORK/after-purge.txt" || true)
[ -z "$left" ] || fail "purge left this behind or took it away: $left"
step "purged: nothing left of the package or its instance (the serialgate user stays)"
echo "package: OK"
