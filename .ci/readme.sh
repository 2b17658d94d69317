# The README's examples, run as a reader runs them; sourced by
# .ci/package.sh (bash), which gives fail, step and WORK, and runs this with
# the package installed (so that a bare "serialgate" is /usr/bin/serialgate).
#
# Every command of every ```sh block in the README must be one that
# readme_example_kind below knows: a new or changed example fails the check
# until it says how the example is run. Each runs as written, on a fresh copy
# of the checkout, with two substitutions where a reader has what CI has not:
# a simulated device (simdev) for /dev/ttyUSB0, and 127.0.0.1 for the
# README's "gatehost". Servers listen on the README's port 5500 in a network
# namespace of their own, so nothing else on the machine is in the way. The
# few that cannot run here (an SSH server, a board for esptool, a running
# systemd) are named as such, with where else they are checked.

# Each command of the README's sh blocks, one a line: backslash-continued
# lines joined, blank and comment lines left out, list-item indentation
# taken away.
readme_commands() {
  awk '/^ *```sh *$/ { inside = 1; cmd = ""; next }
       inside && /^ *```/ { inside = 0; next }
       inside {
         line = $0; sub(/^ +/, "", line)
         if (line == "" || line ~ /^#/) next
         if (line ~ /\\$/) { sub(/\\$/, "", line); cmd = cmd line; next }
         print cmd line; cmd = ""
       }' README.md
}

# The commands of the one sh block that holds a command matching $1 (an
# awk regular expression).
readme_block_with() {
  awk -v want="$1" '
       /^ *```sh *$/ { inside = 1; n = 0; hit = 0; next }
       inside && /^ *```/ { inside = 0; if (hit) { for (i = 1; i <= n; i++) print cmd[i]; exit } next }
       inside {
         line = $0; sub(/^ +/, "", line)
         if (line == "" || line ~ /^#/) next
         cmd[++n] = line
         if (line ~ want) hit = 1
       }' README.md
}

# How each example is checked: a word the runner below acts on.
readme_example_kind() {
  case $1 in
    'sudo apt-get install -y g++ cmake make') echo apt ;;
    'cmake -S . -B build -DSERIALGATE_TESTS=OFF && cmake --build build -j2 && build/simdev -- build/serialgate -bind 127.0.0.1 -port {}') echo quick-start ;;
    "bash -c 'exec 3<>/dev/tcp/127.0.0.1/5500; echo hello >&3; timeout 1 cat <&3'") echo echo-client ;;
    'socat - TCP:127.0.0.1:5500 '*'# '*) echo echo-client ;;
    'build/serialgate -port /dev/ttyUSB0 -baud 9600 -listen 5500') echo server-raw ;;
    'build/serialgate -port /dev/ttyUSB0 -listen 5500 -rfc2217') echo server-rfc2217 ;;
    'python3 -m serial.tools.miniterm rfc2217://gatehost:5500 115200 '*) echo terminal ;;
    "esptool.py --port 'rfc2217://gatehost:5500?ign_set_control' flash_id"*) echo not-run:esptool ;;
    'serialgate -port /dev/ttyUSB0 -listen 5500 -rfc2217 -control-batch 150ms') echo server-rfc2217 ;;
    'serialgate -port /dev/ttyUSB0 -listen 5500 -clients 3') echo server-clients ;;
    'serialgate -port /dev/ttyUSB0 -listen 5500 -takeover') echo server-takeover ;;
    'serialgate -port /dev/ttyUSB0 -listen 5500 -hold 30s') echo server-hold ;;
    # The Install block: .ci/package.sh builds and installs the package by it.
    'sudo apt-get install -y g++ cmake make dpkg-dev file' | \
    "export DEBFULLNAME='"*"' DEBEMAIL='"*"' "*'#'* | \
    'packaging/release.sh --no-windows '*'#'* | \
    'sudo apt install -y ./out/serialgate_*_amd64.deb') echo install ;;
    # One instance per port, and its stable-name variant: run by
    # .ci/package.sh (enable without --now, as no systemd runs there).
    'sudo cp /etc/serialgate/instance.conf.example /etc/serialgate/ttyUSB0.conf' | \
    'sudo systemctl enable --now serialgate@ttyUSB0') echo instance ;;
    'unit=$(systemd-escape --template=serialgate@.service '*')' | 'echo "$unit" '*'# '* | \
    'sudo mkdir -p /etc/serialgate/serial/by-id' | \
    'sudo cp /etc/serialgate/instance.conf.example /etc/serialgate/serial/by-id/'*'.conf' | \
    'sudo systemctl enable --now "$unit"') echo instance ;;
    'sudoedit '*) echo not-run:editor ;;
    'journalctl -u serialgate@ttyUSB0 -f '*) echo not-run:journal ;;
    'ps -o args= -p "$(systemctl show -p MainPID --value serialgate@ttyUSB0)"') echo command-line ;;
    'ssh -N -L 5500:localhost:5500 user@gateway '*) echo not-run:ssh ;;
    'socat - TCP:localhost:5500 '*'# '*) echo echo-client ;;
    # The test command: .ci/run runs it a step at a time.
    'sudo apt-get install -y g++ cmake make libgtest-dev '*) echo test-packages ;;
    'cmake -S . -B build -DSERIALGATE_TESTS=ON && cmake --build build -j2 && ctest --test-dir build --output-on-failure -j2') echo test-command ;;
    *) echo unknown ;;
  esac
}

# Every example is one of the above, before any is run.
readme_classify() {
  local cmd kind unknown=
  while IFS= read -r cmd; do
    kind=$(readme_example_kind "$cmd")
    [ "$kind" = unknown ] && unknown="$unknown"$'\n'"  $cmd"
  done < <(readme_commands)
  [ -z "$unknown" ] || fail "README examples that no check runs (add them to .ci/readme.sh):$unknown"
}

# Root runs the commands here, where the reader types sudo; apt waits for
# another apt's lock, as ci_apt_get does.
sudo() {
  case $1 in
    apt|apt-get) local tool=$1; shift; DEBIAN_FRONTEND=noninteractive "$tool" -o DPkg::Lock::Timeout=600 "$@" ;;
    *) "$@" ;;
  esac
}
export -f sudo

README_NS=
README_PIDS=()
README_SERVER=
README_SIMDEV=
readme_cleanup() {
  for pid in "${README_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  README_PIDS=()
  [ -n "$README_NS" ] && ip netns del "$README_NS" 2>/dev/null || true
  README_NS=
}

# A reader's client against the example's server on 127.0.0.1:5500 of the
# namespace, with the simulated device echoing: MODE is echo (a line comes
# back), rfc2217 (pyserial's rfc2217:// client's line comes back), share
# (two clients, each gets the device's echo of the other's line, once the
# server's log, $2, says both joined) or takeover (a newcomer ends the first
# client's session and is served).
readme_probe() {
  ip netns exec "$README_NS" /usr/bin/python3 - "$1" "${2:-}" <<'PY'
import socket, sys, time
mode, log = sys.argv[1], sys.argv[2]
def connect():
    s = socket.create_connection(("127.0.0.1", 5500), timeout=10)
    return s
def expect(s, want):
    got = b""
    end = time.time() + 10
    while want not in got and time.time() < end:
        part = s.recv(4096)
        if not part:
            break
        got += part
    if want not in got:
        sys.exit("%s: wanted %r, got %r" % (mode, want, got))
if mode == "echo":
    s = connect(); s.sendall(b"hello\n"); expect(s, b"hello\n")
elif mode == "rfc2217":
    import serial
    p = serial.serial_for_url("rfc2217://127.0.0.1:5500", baudrate=9600, timeout=10)
    p.write(b"hello\n")
    got = p.read(6)
    if got != b"hello\n":
        sys.exit("rfc2217: got %r" % got)
    p.close()
elif mode == "share":
    a = connect(); b = connect()
    end = time.time() + 10
    while "joined; clients: 2" not in open(log).read():
        if time.time() > end:
            sys.exit("share: the second client never joined")
        time.sleep(0.05)
    a.sendall(b"from a\n"); expect(a, b"from a\n"); expect(b, b"from a\n")
    b.sendall(b"from b\n"); expect(a, b"from b\n"); expect(b, b"from b\n")
elif mode == "takeover":
    a = connect(); a.sendall(b"first\n"); expect(a, b"first\n")
    b = connect(); b.sendall(b"second\n"); expect(b, b"second\n")
    a.settimeout(10)
    try:
        rest = a.recv(4096)
        while rest:
            rest = a.recv(4096)
    except ConnectionResetError:
        pass
print("ok")
PY
}

# Starts an example's server command in the namespace (in $1's directory),
# its device a fresh simulated one; waits until it serves.
readme_start_server() {
  local dir=$1 cmd=$2 log=$3 pty
  "$dir/build/simdev" >"$WORK/readme-simdev.out" 2>/dev/null &
  README_SIMDEV=$!
  README_PIDS+=($README_SIMDEV)
  for _ in $(seq 50); do
    [ -s "$WORK/readme-simdev.out" ] && break
    sleep 0.1
  done
  pty=$(head -n1 "$WORK/readme-simdev.out")
  [ -c "$pty" ] || fail "README: simdev gave no device"
  cmd=${cmd//\/dev\/ttyUSB0/$pty}
  (cd "$dir" && exec ip netns exec "$README_NS" setsid bash -c "exec $cmd") 2>"$log" &
  README_SERVER=$!
  README_PIDS+=($README_SERVER)
  for _ in $(seq 100); do
    grep -q "Start exchange data" "$log" && return 0
    kill -0 "$README_SERVER" 2>/dev/null || break
    sleep 0.1
  done
  fail "README: '$2' did not start: $(cat "$log")"
}

# Ends the server as Ctrl+C would (SIGINT to its process group, which setsid
# made), and wants status 0 and its last line.
readme_stop() {
  local pid=$1 log=$2 status=0
  kill -INT -- "-$pid"
  timeout 15 tail --pid="$pid" -f /dev/null || fail "README: still running 15 s after Ctrl+C: $(tail -n3 "$log")"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "README: exit status $status after Ctrl+C: $(tail -n3 "$log")"
  tail -n1 "$log" | grep -q "Shutdown.$" || fail "README: the last line after Ctrl+C is not Shutdown."
}

# The simulated device of the server just stopped.
readme_stop_device() {
  kill -TERM "$README_SIMDEV" 2>/dev/null || true
  wait "$README_SIMDEV" 2>/dev/null || true
}

check_readme_examples() {
  local fresh=$WORK/fresh cmd kind log n=0 quick=
  readme_classify
  # A reader's machine: the system's own programs, whatever else this one
  # puts first on PATH.
  local PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  # A fresh checkout: the files git knows, nothing built.
  mkdir -p "$fresh"
  git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$fresh"
  README_NS=sgreadme-$$
  ip netns add "$README_NS"
  ip -n "$README_NS" link set lo up

  # The quick start first: it builds what the other examples run.
  while IFS= read -r cmd; do
    case $(readme_example_kind "$cmd") in
      apt) (cd "$fresh" && eval "$cmd") >"$WORK/readme-apt.log" 2>&1 || fail "README: $cmd" ;;
      quick-start) quick=$cmd ;;
    esac
  done < <(readme_commands)
  [ -n "$quick" ] || fail "README: no quick start"
  step "README: $quick"
  log=$WORK/readme-quick.log
  (cd "$fresh" && exec ip netns exec "$README_NS" setsid bash -c "$quick") >"$WORK/readme-build.log" 2>"$log" &
  local qpid=$!
  README_PIDS+=($qpid)
  for _ in $(seq 1200); do
    grep -q "Start exchange data" "$log" && break
    kill -0 "$qpid" 2>/dev/null || fail "README: the quick start ended: $(tail -n 20 "$WORK/readme-build.log" "$log")"
    sleep 0.5
  done
  grep -q "Serving /dev/pts/[0-9]* at 115200 baud (raw) on 127.0.0.1:5500$" "$log" \
    || fail "README: the quick start does not serve 127.0.0.1:5500: $(cat "$log")"
  while IFS= read -r cmd; do
    [ "$(readme_example_kind "$cmd")" = echo-client ] || continue
    got=$(cd "$fresh" && printf 'hello\n' | ip netns exec "$README_NS" timeout 10 bash -c "$cmd" 2>&1) || true
    [ "$got" = hello ] || fail "README: '$cmd' printed '$got', not hello"
    n=$((n + 1))
  done < <(readme_commands)
  readme_stop "$qpid" "$log"
  step "README: the quick start serves its simulated device on 127.0.0.1:5500; $n clients got their line back; Ctrl+C ends it with status 0"

  # The servers of the real port and the modes, each on a simulated device,
  # each with a client of its own; the terminal (miniterm) against the
  # first RFC 2217 one.
  local terminal=
  while IFS= read -r cmd; do
    [ "$(readme_example_kind "$cmd")" = terminal ] && terminal=$cmd
  done < <(readme_commands)
  while IFS= read -r cmd; do
    kind=$(readme_example_kind "$cmd")
    case $kind in server-*) ;; *) continue ;; esac
    log=$WORK/readme-server.log
    readme_start_server "$fresh" "$cmd" "$log"
    case $kind in
      server-raw)
        readme_probe echo >/dev/null || fail "README: '$cmd': no echo"
        grep -q "at 9600 baud (raw) on \[::\]:5500$" "$log" || fail "README: '$cmd': $(cat "$log")" ;;
      server-rfc2217)
        readme_probe rfc2217 >/dev/null || fail "README: '$cmd': pyserial's rfc2217:// client got no echo"
        if [ -n "$terminal" ]; then
          got=$( (sleep 2; printf hello; sleep 2; printf '\035') \
            | ip netns exec "$README_NS" timeout 20 script -qec "${terminal//gatehost/127.0.0.1}" /dev/null 2>&1) || true
          grep -q '^hello' <<<"$got" || fail "README: '$terminal' did not show the device's echo: $got"
          step "README: $terminal (gatehost: 127.0.0.1) shows the device's echo"
          terminal=
        fi ;;
      server-clients)
        readme_probe share "$log" >/dev/null || fail "README: '$cmd': the two clients did not both get every line" ;;
      server-hold)
        readme_probe echo >/dev/null || fail "README: '$cmd': no echo" ;;
      server-takeover)
        readme_probe takeover >/dev/null || fail "README: '$cmd': the newcomer did not take over"
        grep -q "Take over: 127.0.0.1:[0-9]* replaces 127.0.0.1:[0-9]*$" "$log" || fail "README: '$cmd': no take-over line" ;;
    esac
    readme_stop "$README_SERVER" "$log"
    readme_stop_device
    step "README: $cmd (a simulated device for /dev/ttyUSB0): served as it says"
  done < <(readme_commands)

  # The test command and its packages: what .ci/run runs.
  while IFS= read -r cmd; do
    case $(readme_example_kind "$cmd") in
      test-packages)
        local installed
        installed=$(awk '/^ci_install / { p = 1 } p { print } p && !/\\$/ { exit }' .ci/run | tr -d '\\')
        for pkg in ${cmd#sudo apt-get install -y }; do
          grep -qw -- "$pkg" <<<"$installed" || fail "README: .ci/run does not install $pkg"
        done ;;
      test-command)
        grep -qxF 'cmake -S . -B build -DSERIALGATE_TESTS=ON' .ci/run && grep -q '^ctest --test-dir build --output-on-failure ' .ci/run \
          || fail "README: .ci/run does not run the README's test command" ;;
    esac
  done < <(readme_commands)

  readme_cleanup
  rm -rf "$fresh"
  step "README: not run here: esptool (needs a board; the lab's reset_batch check sends the same reset), sudoedit (an editor), journalctl (no journal), ssh (no SSH server)"
}

# The command line the README says an instance runs with, against the
# unit's ExecStart with its Environment= defaults for ttyUSB0.
check_readme_command_line() {
  local unit=$1 said exec env
  said=$(sed -n 's/^  prints `\(\/usr\/bin\/serialgate [^`]*\)`.*/\1/p' README.md)
  [ -n "$said" ] || fail "README: no command line after the ps example"
  exec=$(sed -n 's/^ExecStart=//p' "$unit")
  env=$(sed -n 's/^Environment=//p' "$unit")
  exec=$(eval "export $env; echo \"${exec//%I/ttyUSB0}\"")
  [ "$exec" = "$said" ] || fail "README: an instance runs '$exec', not '$said'"
  step "README: the command line an instance runs with is the one the ps example prints"
}
