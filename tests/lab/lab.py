#!/usr/bin/python3
"""The real-driver lab's driver: boots the guest, plays each device's far end
on the host, runs the program in the guest and checks it from the host as its
clients do, on the 16550 (/dev/ttyS1) and the FTDI adapter (/dev/ttyUSB0).
Run by .ci/lab.sh, which builds the guest.

What QEMU's models do, and what the checks make of it: its 16550 sends at
memory speed, but one byte per send to the host, so a far end that reads no
faster than the baud rate holds the guest's output queue back as a real line
would (the drain check needs that). Its FTDI adapter sends at once and stalls
the whole machine while the host does not read: its far end reads at full
speed, so nothing is ever queued at a session's end there."""
import argparse
import ctypes
import fcntl
import json
import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

import serial
from serial import rfc2217

GUEST_PORT = 7000
# The guest's end of the slow path (netem_up in tests/lab/init).
GUEST_SLOW_PORT = 7001
PR_SET_PDEATHSIG = 1
PRCTL = ctypes.CDLL(None, use_errno=True).prctl


def listen_unix(path):
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(1)
    s.settimeout(60)
    return s


def tail(path, lines=20):
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-lines:])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Guest:
    """QEMU with the guest, its command channel and its QMP monitor. Every
    host-side end is a Unix socket the lab listens on and QEMU connects to."""

    def __init__(self, kernel, initrd, work):
        self.port, self.slow_port = free_port(), free_port()
        names = ("ctl", "uart", "ftdi", "qmp")
        servers = {n: listen_unix(os.path.join(work, n + ".sock")) for n in names}
        chardevs = []
        for n in names:
            chardevs += ["-chardev", "socket,id=%s,path=%s" % (n, servers[n].getsockname())]
        self.console = os.path.join(work, "console.log")
        # The requests the FTDI driver sends its adapter, time-stamped: the
        # format, the lines and the break as the adapter has them.
        self.usb_log = os.path.join(work, "usb.log")
        args = ["qemu-system-x86_64", "-nodefaults", "-display", "none", "-no-reboot",
                "-m", "256", "-kernel", kernel, "-initrd", initrd,
                "-append", "console=ttyS2 panic=-1",
                *chardevs,
                "-serial", "chardev:ctl", "-serial", "chardev:uart",
                "-serial", "file:" + self.console,
                "-device", "qemu-xhci,id=xhci",
                "-device", "usb-serial,id=adapter,bus=xhci.0,chardev=ftdi",
                "-netdev", "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:%d-:%d,"
                "hostfwd=tcp:127.0.0.1:%d-:%d"
                % (self.port, GUEST_PORT, self.slow_port, GUEST_SLOW_PORT),
                "-device", "e1000,netdev=net",
                "-mon", "chardev=qmp,mode=control",
                "-msg", "timestamp=on", "-D", self.usb_log,
                "-trace", "usb_serial_handle_control"]
        # QEMU ends with the lab, however the lab ends.
        self.qemu = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                     stderr=open(os.path.join(work, "qemu.log"), "wb"),
                                     preexec_fn=lambda: PRCTL(PR_SET_PDEATHSIG, signal.SIGKILL))
        self.lost = False
        try:
            self.sock = {}
            for n in names:
                self.sock[n], _ = servers[n].accept()
                servers[n].close()
            self.ctl = self.sock["ctl"].makefile("rwb", buffering=0)
            self.qmpf = self.sock["qmp"].makefile("rwb", buffering=0)
            self.sock["qmp"].settimeout(30)
            self._qmp_line()  # greeting
            self.qmp("qmp_capabilities")
            self.sock["ctl"].settimeout(120)
            self._reply()  # the guest is up
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.qemu.poll() is None:
            self.qemu.kill()
        self.qemu.wait()

    def alive(self):
        return not self.lost and self.qemu.poll() is None

    def _reply(self):
        out = []
        while True:
            line = self.ctl.readline()
            if not line:
                raise AssertionError("guest's command channel closed")
            line = line.decode(errors="replace").rstrip("\r\n")
            if line.startswith("@@ "):
                return int(line[3:]), "\n".join(out)
            out.append(line)

    def run(self, command, timeout=20):
        """Runs a shell line in the guest: (status, output). A command that
        does not answer in time leaves the channel out of step: the guest is
        then lost for the rest of the run."""
        if not self.alive():
            raise AssertionError("the guest is lost")
        self.sock["ctl"].settimeout(timeout)
        try:
            self.ctl.write(command.encode() + b"\n")
            return self._reply()
        except (OSError, AssertionError) as e:
            self.lost = True
            raise AssertionError("guest: %s: %s" % (command, e or "no answer"))

    def must(self, command, timeout=20):
        rc, out = self.run(command, timeout)
        if rc != 0:
            raise AssertionError("guest: %s: status %d: %s" % (command, rc, out))
        return out

    def adapter_requests(self):
        """The FTDI driver's requests to its adapter so far: (seconds,
        request, value) each."""
        with open(self.usb_log) as f:
            return [(float(m.group(1)), int(m.group(2), 16), int(m.group(3), 16)) for m in
                    re.finditer(r"@([\d.]+):\S+ dev \S+ got control 0x(\w+), value 0x(\w+)",
                                f.read())]

    def log_mark(self):
        """Where QEMU's trace ends now: modem_changes reads from there."""
        return os.path.getsize(self.usb_log)

    def modem_changes(self, dev, mark):
        """DTR and RTS as the chip got them since mark: (seconds, dtr, rts)
        for each request that set them, SET_MODEM_CTRL to the FTDI adapter,
        a write of the 16550's modem control register (offset 4; the trace
        does not name the port, but the guest's other two 16550s never
        change their lines while the lab waits on them)."""
        with open(self.usb_log) as f:
            text = f.read()
        changes, dtr, rts = [], None, None
        if dev == "/dev/ttyUSB0":
            # A request may set one line: the other is as the ones before
            # the mark left it.
            for m in re.finditer(r"@([\d.]+):\S+ dev \S+ got control 0x4001, value 0x(\w+)", text):
                value = int(m.group(2), 16)
                dtr = int(bool(value & 1)) if value & 0x100 else dtr
                rts = int(bool(value & 2)) if value & 0x200 else rts
                if m.start() >= mark:
                    changes.append((float(m.group(1)), dtr, rts))
        else:
            for m in re.finditer(r"@([\d.]+):serial_write \S+ addr 0x04 val 0x(\w+)", text[mark:]):
                value = int(m.group(2), 16)
                changes.append((float(m.group(1)), value & 1, value >> 1 & 1))
        return changes

    def adapter_lines(self):
        """The line as the FTDI driver last set it in the adapter: DTR and RTS
        from SET_MODEM_CTRL (0x4001: a mask in the high byte, the lines in
        the low), the format and the break from SET_DATA (0x4004: the data
        bits in the low byte, parity and stop bits above, bit 14 the break)."""
        lines = {"chip_dtr": 0, "chip_rts": 0, "chip_break": 0}
        for _, request, value in self.adapter_requests():
            if request == 0x4001:
                for bit, name in ((1, "chip_dtr"), (2, "chip_rts")):
                    if value & bit << 8:
                        lines[name] = int(bool(value & bit))
            elif request == 0x4004:
                lines.update(chip_bits=value & 0xFF, chip_parity=value >> 8 & 7,
                             chip_stop={0: 1, 2: 2}.get(value >> 11 & 3, -1),
                             chip_break=int(bool(value & 0x4000)))
        return lines

    def _qmp_line(self):
        line = self.qmpf.readline()
        if not line:
            raise AssertionError("QMP closed; QEMU's status %s" % self.qemu.poll())
        return json.loads(line)

    def qmp(self, command, event=None, **arguments):
        """A QMP command; with event, also waits for that event."""
        self.qmpf.write(json.dumps({"execute": command, "arguments": arguments}).encode())
        answered, seen = None, event is None
        while answered is None or not seen:
            msg = self._qmp_line()
            if "error" in msg:
                raise AssertionError("QMP %s: %s" % (command, msg["error"]))
            if "return" in msg:
                answered = msg["return"]
            if msg.get("event") == event:
                seen = True
        return answered


class End:
    """One end the lab plays: a client's connection, or a device's far end of
    its line. A thread keeps everything that arrives, no faster than `rate`
    bytes a second when one is set, and notes when the other side closed."""

    def __init__(self, sock):
        sock.setblocking(False)
        self.sock, self.rate = sock, None
        # When set, how many more bytes the reader may take (a check that
        # steers what the guest sends sets it).
        self.allow = None
        self.data, self.closed_at, self.last_at, self.sent = bytearray(), None, None, 0
        self.cv = threading.Condition()
        self.done = threading.Event()
        self.streamer = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        budget, last = 0.0, time.monotonic()
        while not self.done.is_set():
            want = 1 << 16
            if self.rate:
                now = time.monotonic()
                budget, last = min(budget + (now - last) * self.rate, 32.0), now
                if budget < 1:
                    time.sleep(0.005)
                    continue
                want = int(budget)
            if not select.select([self.sock], [], [], 0.1)[0]:
                continue
            with self.cv:
                allow = self.allow
            if allow is not None:
                if allow <= 0:
                    time.sleep(0.002)
                    continue
                want = min(want, allow)
            try:
                chunk = self.sock.recv(want)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            with self.cv:
                if chunk:
                    self.data += chunk
                    self.last_at = time.monotonic()
                    budget -= len(chunk)
                    if self.allow is not None:
                        self.allow -= len(chunk)
                else:
                    self.closed_at = time.monotonic()
                self.cv.notify_all()
            if not chunk:
                return

    def wait(self, predicate, timeout):
        """Waits until predicate(self) holds; whether it did."""
        with self.cv:
            return self.cv.wait_for(lambda: predicate(self), timeout)

    def received(self):
        with self.cv:
            return bytes(self.data)

    def unread(self):
        """The bytes waiting in the socket."""
        return struct.unpack("i", fcntl.ioctl(self.sock, termios.FIONREAD, b"\0" * 4))[0]

    def take(self, count):
        """Lets the reader take count more bytes."""
        with self.cv:
            self.allow = (self.allow or 0) + count

    def arriving(self, timeout=20):
        """Waits until bytes wait in the socket; whether they do."""
        deadline = time.monotonic() + timeout
        while self.unread() == 0:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def settled(self, timeout=5):
        """Waits until nothing more arrives in the socket for 0.1 s; what it
        holds then."""
        deadline = time.monotonic() + timeout
        last, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            now = self.unread()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= 0.1:
                break
            time.sleep(0.01)
        return last

    def settle(self):
        """Lets what is still under way arrive, then forgets everything."""
        self.rate, self.allow = None, None
        size = -1
        for _ in range(50):
            with self.cv:
                if len(self.data) == size:
                    break
                size = len(self.data)
            time.sleep(0.2)
        with self.cv:
            self.data.clear()

    def stream(self, data):
        """Sends data in the background, as fast as the other side takes it,
        until all is sent, the connection fails or stop() is called."""
        self.sent = 0
        self.stop_streaming = threading.Event()

        def run():
            view = memoryview(data)
            while self.sent < len(view) and not self.stop_streaming.is_set():
                if not select.select([], [self.sock], [], 0.1)[1]:
                    continue
                try:
                    self.sent += self.sock.send(view[self.sent:self.sent + 4096])
                except BlockingIOError:
                    continue
                except OSError:
                    return
        self.streamer = threading.Thread(target=run, daemon=True)
        self.streamer.start()

    def send(self, data, timeout=30):
        self.stream(data)
        self.streamer.join(timeout)
        if self.sent != len(data):
            raise AssertionError("sent %d of %d bytes" % (self.sent, len(data)))

    def stop(self):
        if self.streamer:
            self.stop_streaming.set()
            self.streamer.join(5)

    def flushed(self, timeout=5):
        """Waits until the other side has taken everything sent."""
        for _ in range(int(timeout / 0.02)):
            queued = fcntl.ioctl(self.sock, termios.TIOCOUTQ, b"\0" * 4)
            if struct.unpack("i", queued)[0] == 0:
                return
            time.sleep(0.02)
        raise AssertionError("sent bytes still not taken after %d s" % timeout)

    def close(self):
        self.stop()
        self.done.set()
        self.reader.join(5)
        self.sock.close()


def expect(condition, what, *args):
    if not condition:
        raise AssertionError(what % args)


def noise(n, seed):
    return random.Random(seed).randbytes(n)


class Lab:
    """The guest with the program's two devices; the checks below run on it."""

    def __init__(self, guest):
        self.guest = guest
        self.far = {"/dev/ttyS1": End(guest.sock["uart"]), "/dev/ttyUSB0": End(guest.sock["ftdi"])}

    def client(self):
        return End(socket.create_connection(("127.0.0.1", self.guest.port), timeout=10))

    def device(self, dev, baud):
        """The device's far end, cleared; on the 16550 it reads at the line's
        pace, which gives the guest's output queue a real line's pressure."""
        far = self.far[dev]
        far.settle()
        far.rate = baud / 10 if dev == "/dev/ttyS1" else None
        return far

    def start(self, dev, baud, *options, namespace=""):
        self.guest.run("[ -n \"$GATE\" ] && kill -KILL $GATE && wait $GATE")
        out = self.guest.must("GATE_NS=%s; gate_start %s %d %s" % (namespace, dev, baud,
                                                                   " ".join(options)))
        expect("user=gate exe=/lab/serialgate" in out, "not the program as its user: %s", out)

    def stop(self):
        """A terminate request: the seconds the program took to exit, and
        its status."""
        t0 = time.monotonic()
        out = self.guest.must("gate_stop", timeout=30)
        return time.monotonic() - t0, int(out.split("exit=")[1])

    def probe(self, dev):
        """The held port's settings and lines as the program's descriptor
        shows them, and as the chip has them (chip_*)."""
        rc, out = self.guest.run("probe $GATE %s" % dev)
        fields = {k: int(v) for k, v in (kv.split("=", 1) for kv in out.split())}
        if dev == "/dev/ttyUSB0":
            fields.update(self.guest.adapter_lines())
        return fields

    def session_started(self, far, timeout=20):
        """Waits until the client's first bytes reach the device: the port is
        open and set up (a device's bytes from before the session are not
        the client's)."""
        expect(far.wait(lambda e: e.data, timeout), "the session never reached the device")


# The line settings every session must have.
SETTINGS = {"bits": 8, "parenb": 0, "cstopb": 0, "crtscts": 0, "ixon": 0, "ixoff": 0,
            "icanon": 0, "echo": 0, "isig": 0, "opost": 0, "icrnl": 0, "dtr": 1, "rts": 0}
# As the chip has them: the 16550's registers, the FTDI adapter's requests.
# Parity as a code: 0 none, 1 odd, 2 even, 3 mark, 4 space.
CHIP = {"chip_bits": 8, "chip_parity": 0, "chip_stop": 1, "chip_dtr": 1, "chip_rts": 0,
        "chip_break": 0}
# A speed with no B-constant of its own that each chip's clock divides.
ODD_SPEED = {"/dev/ttyS1": 28800, "/dev/ttyUSB0": 250000}


def expect_line(lab, dev, want, what, within=0):
    """The held port as the probe sees it has want's values, now or within
    that many seconds."""
    deadline = time.monotonic() + within
    while True:
        got = lab.probe(dev)
        wrong = {k: got.get(k) for k in want if got.get(k) != want[k]}
        if not wrong or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    expect(not wrong, "%s: %s, want %s", what, wrong, {k: want[k] for k in wrong})


def check_relay(lab, dev):
    """Bytes both ways intact at 9600, 115200 and a non-standard speed, and
    the port's settings while a session holds it."""
    notes = []
    for baud in (9600, 115200, ODD_SPEED[dev]):
        lab.start(dev, baud)
        far = lab.device(dev, baud)
        n = baud // 10  # a second of the line each way
        up, down = noise(n, baud), noise(n, -baud)
        client = lab.client()
        client.stream(up)
        lab.session_started(far)
        expect_line(lab, dev, dict(SETTINGS, ispeed=baud, ospeed=baud, **CHIP),
                    "%d baud: settings" % baud)
        far.send(down)
        limit = 2 * n * 10 / baud + 15
        expect(far.wait(lambda e: len(e.data) >= n, limit), "%d baud: device got %d of %d bytes",
               baud, len(far.data), n)
        expect(client.wait(lambda e: len(e.data) >= n, limit),
               "%d baud: client got %d of %d bytes", baud, len(client.data), n)
        expect(far.received() == up, "%d baud: the device got altered bytes", baud)
        expect(client.received() == down, "%d baud: the client got altered bytes", baud)
        client.close()
        secs, status = lab.stop()
        expect(status == 0, "%d baud: exit status %d", baud, status)
        notes.append("%d baud %d bytes each way" % (baud, n))
    return ", ".join(notes) + ", settings as set, DTR up, RTS down"


def check_drain(lab, dev):
    """4000 bytes at 4800 and the client closes at once: all of them reach
    the device, and the next client has the port within the line's time plus
    2 s. The session's wait for replies after the client's end lasts while
    the line sends, up to 5 s: at 9600 the 16550's 4 KiB queue empties
    within it, and a session end that drops what is queued would not show."""
    baud, n = 4800, 4000
    lab.start(dev, baud)
    far = lab.device(dev, baud)
    data = noise(n, 7)
    first = lab.client()
    first.send(data)
    first.close()
    closed = time.monotonic()
    queued = lab.probe(dev).get("outq", 0)
    second = lab.client()
    second.send(b"#")
    line = n * 10 / baud
    far.wait(lambda e: len(e.data) > n, line + 10)
    got = far.received()
    took = (far.last_at or closed) - closed  # until the last byte came
    intact = next((i for i, (a, b) in enumerate(zip(got, data)) if a != b), min(len(got), n))
    expect(got == data + b"#", "the device got %d bytes, the last %.1f s after the close, the "
           "first %d of the client's %d as sent", len(got), took, intact, n)
    expect(took <= line + 2, "the next client had the port %.1f s after the close, over %.1f s",
           took, line + 2)
    second.close()
    expect(lab.stop()[1] == 0, "exit status not 0")
    return "%d of %d bytes queued at the close, all delivered; next session %.1f s after the " \
        "close (line time %.1f s)" % (queued, n, took, line)


def fifo_tail(far, n, capacity, fifo_left):
    """Takes the far end's bytes so that the guest's last burst leaves it
    fifo_left of the n bytes in the 16550 (its FIFO and shift register) and
    none in the driver's queue. QEMU's model hands the host a byte at a time
    while the far end's socket takes it, and once the socket is full waits
    until it is writable again, at a quarter full (a Unix socket's rule);
    the guest then sends until it is full once more. So each burst is the
    socket's capacity less what it still holds, and reading it down to a
    chosen level sets the burst. The bursts below make what the guest still
    holds reach, then match, the last one's size. Returns once that last
    burst is in, the far end no longer reading; False when the guest could
    not be steered there (a burst came out of its size on a busy host), the
    far end then taking everything."""
    quarter = capacity // 4 - 2  # a level at which the socket surely is writable
    slack = 3

    def reachable(left):
        # Left with this much, the guest can be brought to fifo_left by
        # bursts of capacity - quarter to capacity bytes.
        return any(k * (capacity - quarter) + fifo_left + slack <= left <=
                   k * capacity + fifo_left - slack for k in range(1, 30))

    for _ in range(50):
        waiting = far.settled()
        left = n - len(far.received()) - waiting
        last = capacity - quarter <= left - fifo_left <= capacity
        burst = left - fifo_left if last else next(
            (b for b in range(capacity, capacity - quarter - 1, -1) if reachable(left - b)), None)
        # Only a full socket bursts as reckoned.
        if burst is None or waiting < capacity - slack:
            break
        far.take(waiting - (capacity - burst))
        if last:
            far.settled()
            return True
    far.allow = None
    return False


def check_drain_fifo(lab, dev):
    """Sessions of 1500 bytes at 4800 whose client closes at once, each
    ending with the driver's queue empty and 8 bytes still in the 16550:
    every byte reaches the device. The far end steers the guest's bursts
    (fifo_tail) so that its last one leaves those 8 bytes, then stops
    reading for 0.3 s, as a slow line would hold them; the note says how
    many sessions it steered so. The kernel's close waits for the
    transmitter for only about twice the FIFO's time (0.1 s at 4800), then
    resets the FIFO."""
    baud, n = 4800, 1500
    lab.start(dev, baud)
    far = lab.device(dev, baud)
    far.rate, far.allow = None, 0
    client = lab.client()
    client.send(noise(n, 20))
    # The socket's capacity: what it holds once nothing more fits.
    expect(far.arriving(), "the session never reached the device")
    capacity = far.settled()
    expect(capacity > 64, "the far end's socket holds only %d bytes", capacity)
    far.allow = None
    expect(far.wait(lambda e: len(e.data) >= n, 20), "the far end got %d of %d bytes",
           len(far.data), n)
    client.close()
    steered = 0
    for r in range(3):
        far = lab.device(dev, baud)
        far.rate, far.allow = None, 0
        data = noise(n, 21 + r)
        first = lab.client()
        first.send(data)
        first.close()
        second = lab.client()
        second.send(b"#")
        expect(far.arriving(), "session %d never reached the device", r + 1)
        if fifo_tail(far, n, capacity, 8):
            steered += 1
            time.sleep(0.3)
        far.allow = None
        far.wait(lambda e: len(e.data) > n, 10)
        got = far.received()
        intact = next((i for i, (a, b) in enumerate(zip(got, data)) if a != b), min(len(got), n))
        expect(got == data + b"#", "session %d: the device got %d bytes, the first %d of the "
               "client's %d as sent", r + 1, len(got), intact, n)
        second.close()
    expect(lab.stop()[1] == 0, "exit status not 0")
    return "3 sessions whole, %d of them ending with 8 bytes in the 16550 (the far end's " \
        "socket holds %d)" % (steered, capacity)


def check_stop(lab, dev):
    """A stop request while the client keeps the line busy at 9600 ends the
    program within 3 s with status 0."""
    baud = 9600
    lab.start(dev, baud)
    far = lab.device(dev, baud)
    data = noise(1 << 20, 3)
    client = lab.client()
    client.stream(data)
    lab.session_started(far)
    time.sleep(1)
    queued = lab.probe(dev).get("outq", 0)
    secs, status = lab.stop()
    expect(status == 0, "exit status %d", status)
    expect(secs <= 3, "the program took %.1f s to stop", secs)
    expect(client.wait(lambda e: e.closed_at, 3), "the client's connection is still open")
    client.close()
    got = far.received()
    expect(got == data[:len(got)], "the device got altered bytes")
    return "stopped in %.2f s with %d bytes queued, exit 0" % (secs, queued)


def check_unplug(lab, dev):
    """The adapter unplugged under a session streaming both ways, five times:
    the session ends within 2 s, a client meanwhile is turned away, and after
    the re-plug the next client relays again; nothing leaks."""
    guest = lab.guest
    lab.start(dev, 115200)
    far = lab.device(dev, 115200)
    before = guest.must("gate_usage")
    ends = []
    for round in range(5):
        up, down = noise(4 << 20, round), noise(4 << 20, -round)
        client = lab.client()
        client.stream(up)
        lab.session_started(far)
        far.stream(down)
        expect(far.wait(lambda e: len(e.data) > 4096, 20) and
               client.wait(lambda e: len(e.data) > 4096, 20),
               "round %d: no stream both ways", round)
        # QEMU's adapter model crashes when it is unplugged while it takes
        # bytes from the host: the device falls silent just before.
        far.stop()
        far.flushed()
        unplugged = time.monotonic()
        guest.qmp("device_del", event="DEVICE_DELETED", id="adapter")
        closed = client.wait(lambda e: e.closed_at, 5)
        ends.append((client.closed_at or time.monotonic()) - unplugged)
        expect(closed and ends[-1] <= 2, "round %d: the session lasted %.1f s after the unplug",
               round, ends[-1])
        client.close()
        got = far.received()
        expect(got == up[:len(got)], "round %d: the device got altered bytes", round)
        got = client.received()
        expect(got == down[:len(got)], "round %d: the client got altered bytes", round)
        guest.must("await %s no" % dev)
        far.settle()
        turned = lab.client()
        expect(turned.wait(lambda e: e.closed_at, 10),
               "round %d: a client while the adapter is away was kept", round)
        expect(turned.received() == b"Open serial port failure\n",
               "round %d: a client while the adapter is away got %r", round, turned.received())
        turned.close()
        guest.qmp("device_add", driver="usb-serial", id="adapter", bus="xhci.0", chardev="ftdi")
        guest.must("await %s yes" % dev)
    client = lab.client()
    client.send(b"after")
    expect(far.wait(lambda e: len(e.data) >= 5, 20) and far.received() == b"after",
           "the last client's bytes reached the device as %r", far.received())
    client.close()
    # The last session winds down in its own time: a leak never settles.
    for _ in range(50):
        after = guest.must("gate_usage")
        if after == before:
            break
        time.sleep(0.1)
    expect(after == before, "held %s before, %s after", before, after)
    expect(lab.stop()[1] == 0, "exit status not 0")
    return "sessions ended %s s after the unplugs; %s before and after" % (
        "/".join("%.2f" % e for e in ends), before)


def check_rfc2217(lab, dev):
    """Line control from pyserial's rfc2217:// client, each change as the
    probe sees it on the driver and the chip: DTR, RTS and break one at a
    time, then a speed and format; a boot loader's reset, DTR off and RTS on
    in one segment, as flashing tools send it; and the next session back at
    the command line's settings."""
    baud = 9600
    lab.start(dev, baud, "-rfc2217")
    far = lab.device(dev, baud)
    client = serial.serial_for_url("rfc2217://127.0.0.1:%d" % lab.guest.port, baudrate=baud,
                                   timeout=5, do_not_open=True)
    client.rts = False  # pyserial raises RTS at its open unless told
    client.open()
    # The whole line is compared at each step: a change to the wrong line shows.
    line = dict(SETTINGS, ispeed=baud, ospeed=baud, **CHIP)
    for name, value, change in (("dtr", False, {"dtr": 0, "chip_dtr": 0}),
                                ("rts", True, {"rts": 1, "chip_rts": 1}),
                                ("break_condition", True, {"chip_break": 1}),
                                ("break_condition", False, {"chip_break": 0}),
                                ("dtr", True, {"dtr": 1, "chip_dtr": 1}),
                                ("rts", False, {"rts": 0, "chip_rts": 0})):
        setattr(client, name, value)
        line.update(change)
        expect_line(lab, dev, line, "%s %s" % (name, value))
    client.apply_settings({"baudrate": 57600, "bytesize": 7, "parity": "E", "stopbits": 2})
    line.update(ispeed=57600, ospeed=57600, bits=7, parenb=1, parodd=0, cstopb=1, chip_bits=7,
                chip_parity=2, chip_stop=2)
    expect_line(lab, dev, line, "57600 7E2")

    def control(value):
        return rfc2217.IAC + rfc2217.SB + rfc2217.COM_PORT_OPTION + rfc2217.SET_CONTROL + \
            value + rfc2217.IAC + rfc2217.SE
    client._internal_raw_write(control(rfc2217.SET_CONTROL_DTR_OFF) +
                               control(rfc2217.SET_CONTROL_RTS_ON))
    line.update(dtr=0, chip_dtr=0, rts=1, chip_rts=1)
    expect_line(lab, dev, line, "reset", within=5)
    note = ""
    if dev == "/dev/ttyUSB0":
        # The gap between the two requests as the adapter got them.
        requests = [(t, v) for t, r, v in lab.guest.adapter_requests() if r == 0x4001]
        dtr_off = max(t for t, v in requests if v & 0x101 == 0x100)
        rts_on = max(t for t, v in requests if v & 0x202 == 0x202)
        gap = (rts_on - dtr_off) * 1000
        # Applied as each is parsed, they are well under a millisecond apart
        # here; the bound leaves room for a busy machine, not for a wait.
        expect(0 <= gap <= 50, "reset: RTS on %.2f ms after DTR off", gap)
        note = ", RTS on %.2f ms after DTR off" % gap
    # The session ends with the line in a boot loader's state, in a break.
    client.break_condition = True
    client.close()
    if dev == "/dev/ttyUSB0":
        # The adapter's driver keeps break across a close: the session's end
        # must clear it, or the line stays in break until the next client.
        deadline = time.monotonic() + 5
        while lab.guest.adapter_lines()["chip_break"] and time.monotonic() < deadline:
            time.sleep(0.05)
        expect(not lab.guest.adapter_lines()["chip_break"], "break still on after the session")
    raw = lab.client()
    raw.send(b"#")
    lab.session_started(far)
    expect_line(lab, dev, dict(SETTINGS, ispeed=baud, ospeed=baud, **CHIP), "the next session")
    raw.close()
    expect(lab.stop()[1] == 0, "exit status not 0")
    return "DTR, RTS and break each as set; 57600 7E2 as set; reset%s; the next session at " \
        "%d 8N1, DTR up, RTS down" % (note, baud)


def check_left_as_found(lab, dev):
    """A port another program set up (4800 7E2) is found as it was, every
    termios field compared, after a raw session at the command line's speed
    and after an RFC 2217 session that set 57600 with RTS up."""
    lab.guest.run("[ -n \"$GATE\" ] && kill -KILL $GATE && wait $GATE")
    lab.guest.must("stty -F %s 4800 cs7 parenb -parodd cstopb" % dev)
    before = lab.guest.must("stty -F %s -g" % dev).strip()
    for options in ("", "-rfc2217"):
        lab.start(dev, 9600, options)
        far = lab.device(dev, 9600)
        if options:
            client = serial.serial_for_url("rfc2217://127.0.0.1:%d" % lab.guest.port,
                                           baudrate=57600, timeout=5)
            client.write(b"#")
            speed = 57600
        else:
            client = lab.client()
            client.send(b"#")
            speed = 9600
        lab.session_started(far)
        expect_line(lab, dev, {"ispeed": speed, "ospeed": speed, "bits": 8}, "during the session")
        client.close()
        # Root opens the port even while the program holds it: the session's
        # end is read from the log.
        deadline = time.monotonic() + 10
        while lab.guest.run("grep -q 'Exit thread ReadComm' /tmp/gate.log")[0] != 0:
            expect(time.monotonic() < deadline, "%s: the session never ended", options or "raw")
            time.sleep(0.1)
        after = lab.guest.must("stty -F %s -g" % dev).strip()
        expect(after == before, "%s: after the session %r, before %r", options or "raw", after,
               before)
        expect(lab.stop()[1] == 0, "exit status not 0")
    return "4800 7E2 as found after a raw session at 9600 and an RFC 2217 one at 57600"


# The flashing tools' reset: each pair of changes and the lines after it.
RESET = ((("dtr", False), ("rts", True)), (("dtr", True), ("rts", False)), (("dtr", False),))
# The lines (DTR, RTS) each change leaves, from DTR up and RTS down: the
# pairs applied together, and each change on its own.
RESET_TOGETHER = [(0, 1), (1, 0), (0, 0)]
RESET_APART = [(0, 0), (0, 1), (1, 1), (1, 0), (0, 0)]


def run_reset(lab, dev, batch, port, query, namespace=""):
    """The flashing tools' reset from pyserial's rfc2217:// client, the
    program run with -control-batch batch: the chip's line changes (seconds,
    DTR, RTS) from the client's first change to the last one's end."""
    lab.start(dev, 9600, "-rfc2217", "-control-batch", batch, namespace=namespace)
    lab.device(dev, 9600)
    client = serial.serial_for_url("rfc2217://127.0.0.1:%d%s" % (port, query), baudrate=9600,
                                   timeout=5, do_not_open=True)
    client.rts = False  # from the line a session starts with: DTR up, RTS down
    client.open()
    time.sleep(0.3)  # the open's own changes applied, a held one too
    if dev == "/dev/ttyS1":
        lab.guest.qmp("trace-event-set-state", name="serial_write", enable=True)
    mark = lab.guest.log_mark()
    for i, pair in enumerate(RESET):
        for name, value in pair:
            setattr(client, name, value)
        if i + 1 < len(RESET):
            time.sleep(0.1 if i == 0 else 0.05)
    time.sleep(0.5)  # the last change is held for the batch's window
    changes = lab.guest.modem_changes(dev, mark)
    if dev == "/dev/ttyS1":
        lab.guest.qmp("trace-event-set-state", name="serial_write", enable=False)
    client.close()
    expect(lab.stop()[1] == 0, "exit status not 0")
    return changes


def gaps(changes):
    """The milliseconds from each pair's first change to its second."""
    return [(changes[i + 1][0] - changes[i][0]) * 1000 for i in (0, 2)]


def check_reset_batch(lab, dev):
    """The flashing tools' reset (DTR off + RTS on, 100 ms, DTR on + RTS
    off, 50 ms, DTR off) from pyserial with ?ign_set_control, which sends
    each change on its own and sleeps 100 ms after it: with -control-batch
    150ms each pair reaches the chip as one change (one request to the FTDI
    adapter, one write of the 16550's modem control register), the wrong
    states between never; with -control-batch 0 each change is its own,
    about pyserial's 100 ms apart."""
    port = lab.guest.port
    together = run_reset(lab, dev, "150ms", port, "?ign_set_control")
    expect([c[1:] for c in together] == RESET_TOGETHER,
           "-control-batch 150ms: the chip got %s, want %s", [c[1:] for c in together],
           RESET_TOGETHER)
    apart = run_reset(lab, dev, "0", port, "?ign_set_control")
    expect([c[1:] for c in apart] == RESET_APART, "-control-batch 0: the chip got %s, want %s",
           [c[1:] for c in apart], RESET_APART)
    within = gaps(apart)
    expect(all(80 <= g <= 250 for g in within),
           "-control-batch 0: the pairs' changes %s ms apart, not about 100 ms",
           "/".join("%.1f" % g for g in within))
    return "150ms: %d changes, pairs together; 0: %d changes, pairs %s ms apart" % (
        len(together), len(apart), "/".join("%.1f" % g for g in within))


def check_reset_batch_slow_path(lab, dev):
    """The same reset from pyserial that waits for each answer, over a
    path with a 50 ms round trip (netem on both ends of a veth pair in the
    guest, the program in a namespace of its own): with -control-batch 150ms
    each pair still reaches the chip as one change; with -control-batch 0
    the pairs' changes are a round trip apart."""
    try:
        rtt = lab.guest.must("netem_up")
        # The least of ping's round trips: the first also waits for ARP,
        # which the delay slows as well.
        m = re.search(r"= ([\d.]+)/", rtt)
        expect(m and 45 <= float(m.group(1)) <= 80, "the slow path's round trip: %s", rtt)
        port = lab.guest.slow_port
        together = run_reset(lab, dev, "150ms", port, "", namespace="far")
        expect([c[1:] for c in together] == RESET_TOGETHER,
               "-control-batch 150ms: the chip got %s, want %s", [c[1:] for c in together],
               RESET_TOGETHER)
        apart = run_reset(lab, dev, "0", port, "", namespace="far")
        expect([c[1:] for c in apart] == RESET_APART, "-control-batch 0: the chip got %s, want %s",
               [c[1:] for c in apart], RESET_APART)
        within = gaps(apart)
        expect(all(g >= 45 for g in within), "-control-batch 0: the pairs' changes %s ms apart, "
               "under the round trip", "/".join("%.1f" % g for g in within))
    finally:
        if lab.guest.alive():
            lab.guest.run("netem_down")
    return "round trip %s ms; 150ms: pairs together; 0: pairs %s ms apart" % (
        m.group(1), "/".join("%.1f" % g for g in within))


def check_takeover(lab, dev):
    """-takeover: a client that changed the line over RFC 2217 (57600 7E2,
    DTR down, RTS up) and then neither reads nor closes is replaced by a
    newcomer, whose first byte reaches the device within 3 s of its connect
    (tens of milliseconds on an idle host; the bound leaves room for a
    loaded one, and stays under the 5 s that a session's wind-down may
    last), on a line back at the command line's settings; the old client's
    connection is closed."""
    baud = 9600
    lab.start(dev, baud, "-rfc2217", "-takeover")
    far = lab.device(dev, baud)
    old = serial.serial_for_url("rfc2217://127.0.0.1:%d" % lab.guest.port, baudrate=baud,
                                timeout=5, do_not_open=True)
    old.rts = False
    old.open()
    old.apply_settings({"baudrate": 57600, "bytesize": 7, "parity": "E", "stopbits": 2})
    old.dtr = False
    old.rts = True
    expect_line(lab, dev, {"ispeed": 57600, "bits": 7, "dtr": 0, "rts": 1}, "the old session",
                within=5)
    # The device talks to a client that no longer reads.
    far.send(noise(2000, 11))
    connected = time.monotonic()
    new = lab.client()
    new.send(b"#")
    expect(far.wait(lambda e: e.data.endswith(b"#"), 10), "the newcomer never reached the device")
    took = (far.last_at or time.monotonic()) - connected
    expect(took < 3, "the newcomer's first byte reached the device %.2f s after its connect", took)
    # Sampled for a while, as the old session's line is: once in a run of the
    # whole lab the probe read nothing and the adapter's requests still
    # showed the old session's, right after the newcomer's byte arrived.
    expect_line(lab, dev, dict(SETTINGS, ispeed=baud, ospeed=baud, **CHIP), "the newcomer's line",
                within=3)
    # pyserial's reader thread sees the connection end.
    deadline = time.monotonic() + 5
    while old.is_open and old._thread is not None and old._thread.is_alive() \
            and time.monotonic() < deadline:
        time.sleep(0.05)
    expect(old._thread is None or not old._thread.is_alive(), "the old connection is still open")
    old.close()
    new.close()
    expect(lab.stop()[1] == 0, "exit status not 0")
    return "first byte %.0f ms after the connect; the line back at %d 8N1, DTR up, RTS down" % (
        took * 1000, baud)


def wait_guest(guest, command, what, timeout=20):
    """Runs command in the guest every 0.1 s until it succeeds, up to
    timeout seconds."""
    deadline = time.monotonic() + timeout
    while guest.run(command)[0] != 0:
        expect(time.monotonic() < deadline, "%s after %d s", what, timeout)
        time.sleep(0.1)


def gate_log(guest):
    return guest.must("cat /tmp/gate.log")


def gate_cpu(guest):
    """The CPU seconds the program has used (user and system, at the
    guest's 100 ticks a second)."""
    fields = guest.must("cat /proc/$GATE/stat").rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100


class Ticker:
    """Sends a numbered line (prefix, five digits, newline) through send
    every 20 ms until stopped; keeps all it sent."""

    def __init__(self, send, prefix):
        self.sent, self.send, self.prefix = bytearray(), send, prefix
        self.halt = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        i = 0
        while not self.halt.wait(0.02):
            line = b"%s%05d\n" % (self.prefix, i)
            self.send(line)
            self.sent += line
            i += 1

    def stop(self):
        self.halt.set()
        self.thread.join(5)


def send_all(sock, data):
    """Sends data on a non-blocking socket."""
    view = memoryview(data)
    while view:
        select.select([], [sock], [], 1)
        try:
            view = view[sock.send(view):]
        except BlockingIOError:
            pass


def client_read(client, count, timeout=20):
    """Reads count bytes from pyserial's client, up to timeout seconds."""
    got, deadline = bytearray(), time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        got += client.read(count - len(got))
    return bytes(got)


def connected(client):
    """Whether pyserial's RFC 2217 client still has its connection: its
    reader thread ends when the connection does."""
    return client._thread is not None and client._thread.is_alive()


def modem_inputs(client, cd_dsr, timeout=10):
    """Waits until the modem state the program last notified pyserial's
    client of has CD and DSR both up (cd_dsr true) or both down."""
    want = 0xA0 if cd_dsr else 0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = client._modemstate
        if state is not None and state & 0xA0 == want:
            return state
        time.sleep(0.05)
    return client._modemstate


def requests_since(guest, since):
    """The FTDI driver's requests to its adapter after the wall-clock time
    since, and the speeds QEMU's model took from them (its usb_serial_set_baud
    trace): (seconds, kind, value) each, kind a request or "baud"."""
    with open(guest.usb_log) as f:
        text = f.read()
    found = [(float(m.group(1)), int(m.group(2), 16), int(m.group(3), 16)) for m in
             re.finditer(r"@([\d.]+):usb_serial_handle_control dev \S+ got control 0x(\w+), "
                         r"value 0x(\w+)", text)]
    found += [(float(m.group(1)), "baud", int(m.group(2))) for m in
              re.finditer(r"@([\d.]+):usb_serial_set_baud dev \S+ baud rate (\d+)", text)]
    return sorted(r for r in found if r[0] >= since)


def check_hold(lab, dev):
    """-hold 10s: the adapter unplugged (device_del) under pyserial's RFC
    2217 client, which set 57600 7E2 and DTR off, and plugged back
    (device_add) 2 s later. The client's connection stays up throughout;
    it is told CD and DSR dropped, its line control is answered while the
    adapter is away, and CD and DSR are raised again once it is back; the
    adapter's requests after the re-plug set 57600, 7E2, DTR and RTS off
    again, all before the first byte reaches the device; bytes flow both
    ways within 1 s of the device node being given to the program's group
    (until then it cannot open it); what the client sent meanwhile never
    reaches the device and is logged as dropped, byte for byte; the
    program's tries to open it use at most 10% of a CPU. Then -hold 2s and
    no re-plug: the client is disconnected about 2 s after the unplug (no
    sooner than 1.8 s), and after the re-plug the next client is served as
    usual. The guest has no udev, so no /dev/serial/by-id: the program runs
    on /dev/ttyUSB0, which the kernel gives the adapter again once the
    program has let go of the old one."""
    guest, baud = lab.guest, 9600
    gone_line = "Serial device %s gone: " % dev
    lab.start(dev, baud, "-rfc2217", "-hold", "10s")
    far = lab.device(dev, baud)
    # Answers to line control are waited for up to 10 s (pyserial's 3 s by
    # default), for a loaded host.
    client = serial.serial_for_url("rfc2217://127.0.0.1:%d?timeout=10" % guest.port,
                                   baudrate=baud, timeout=0.2, do_not_open=True)
    client.rts = False
    client.open()
    client.apply_settings({"baudrate": 57600, "bytesize": 7, "parity": "E", "stopbits": 2})
    client.dtr = False
    line = dict(SETTINGS, ispeed=57600, ospeed=57600, bits=7, parenb=1, parodd=0, cstopb=1, dtr=0,
                **dict(CHIP, chip_bits=7, chip_parity=2, chip_stop=2, chip_dtr=0))
    expect_line(lab, dev, line, "before the unplug", within=5)
    client.write(b"before\n")
    expect(far.wait(lambda e: e.data == b"before\n", 20), "before the unplug the device got %r",
           far.received())
    send_all(far.sock, b"hello\n")
    got = client_read(client, 6)
    expect(got == b"hello\n", "before the unplug the client got %r", got)
    state = modem_inputs(client, True)
    expect(state is not None and state & 0xA0 == 0xA0,
           "before the unplug CD and DSR are not both up: modem state %r", state)
    far.flushed()
    far.settle()

    guest.qmp("device_del", event="DEVICE_DELETED", id="adapter")
    # The program says the device went, or ends the session.
    deadline = time.monotonic() + 20
    while connected(client) and guest.run("grep -qF '%s' /tmp/gate.log" % gone_line)[0] != 0:
        expect(time.monotonic() < deadline, "no line that the device went after 20 s")
        time.sleep(0.1)
    expect(connected(client), "the client was disconnected at the unplug")
    guest.must("await %s no" % dev)
    # The old adapter keeps its name while a descriptor holds it.
    wait_guest(guest, "! ls -l /proc/$GATE/fd | grep -q %s" % dev,
               "the program still holds the old adapter")
    state = modem_inputs(client, False)
    expect(state is not None and state & 0xA0 == 0,
           "while the adapter is away CD and DSR are not both down: modem state %r", state)
    lost = b"typed at a board that is gone\n"
    client.write(lost)
    # Line control is answered while the device is away, from the line as
    # the client set it: pyserial waits for each answer (and raises without
    # one), and the program has then read the bytes before the request.
    client.apply_settings({"baudrate": 57600, "bytesize": 7, "parity": "E", "stopbits": 2})
    # Away for a while, as a board's power cycle: the program's tries to
    # open it meanwhile cost next to nothing.
    cpu = gate_cpu(guest)
    time.sleep(2)
    cpu = gate_cpu(guest) - cpu
    expect(cpu <= 0.2, "the program used %.2f s of CPU in 2 s away", cpu)

    guest.qmp("trace-event-set-state", name="usb_serial_set_baud", enable=True)
    try:
        guest.qmp("device_add", driver="usb-serial", id="adapter", bus="xhci.0", chardev="ftdi")
        guest.must("appears %s" % dev, timeout=30)
        expect(connected(client), "the client was disconnected while the adapter was away")
        # From here on the program may open the device; both ends talk at once.
        returned, returned_wall = time.monotonic(), time.time()
        up = Ticker(client.write, b"u")
        down = Ticker(lambda data: send_all(far.sock, data), b"d")
        guest.must("plugged %s" % dev)
        downstream = bytearray()
        first_up = first_up_wall = first_down = None
        deadline = returned + 20
        while (first_up is None or first_down is None) and time.monotonic() < deadline:
            if first_up is None and far.received():
                first_up, first_up_wall = time.monotonic(), time.time()
            if first_down is None and client.in_waiting:
                first_down = time.monotonic()
            time.sleep(0.01)
        expect(first_up is not None, "no byte reached the device within 20 s of its return")
        expect(first_down is not None, "no byte reached the client within 20 s of its return")
        # A while of both ways at once, then whatever is under way arrives.
        while len(far.received()) < 200 or len(downstream) < 200:
            expect(time.monotonic() < deadline, "after the return the device got %d bytes, the "
                   "client %d", len(far.received()), len(downstream))
            downstream += client.read(client.in_waiting or 1)
        up.stop()
        down.stop()
        expect(far.wait(lambda e: e.data.endswith(up.sent[-7:]), 10),
               "the client's last line never reached the device")
        while not downstream.endswith(down.sent[-7:]) and time.monotonic() < deadline + 10:
            downstream += client.read(client.in_waiting or 1)
    finally:
        if guest.alive():
            guest.qmp("trace-event-set-state", name="usb_serial_set_baud", enable=False)
    took_up, took_down = first_up - returned, first_down - returned
    expect(took_up <= 1 and took_down <= 1, "bytes reached the device %.2f s and the client %.2f s "
           "after the device could be opened", took_up, took_down)
    got = far.received()
    expect(lost not in got, "bytes sent while the adapter was away reached it")
    expect(up.sent.endswith(got), "the device got %d bytes, not the end of the client's %d "
           "as sent", len(got), len(up.sent))
    expect(bytes(downstream) in down.sent and downstream.endswith(down.sent[-7:]),
           "the client got %d bytes, not the end of the device's %d as sent", len(downstream),
           len(down.sent))

    # The line as the client had it, set again on the new adapter, before
    # the first byte: the last of each request since the return says so.
    requests = requests_since(guest, returned_wall)
    last = {}
    for t, kind, value in requests:
        if kind == 0x4001:
            for bit, name in ((1, "dtr"), (2, "rts")):
                if value & bit << 8:
                    last[name] = (t, int(bool(value & bit)))
        elif kind == 0x4004:
            last["format"] = (t, value)
        elif kind == "baud":
            last["baud"] = (t, value)
    want = {"baud": 57600, "format": 0x1207, "dtr": 0, "rts": 0}
    # QEMU's model takes the divisor's speed: 24 MHz / 417 for 57600.
    near = {k: v for k, (t, v) in last.items()}
    if "baud" in near and abs(near["baud"] - 57600) <= 57600 * 0.01:
        near["baud"] = 57600
    wrong = {k: near.get(k) for k in want if near.get(k) != want[k]}

    def show(values):
        return ", ".join("%s %s" % (k, "%#06x" % v if k == "format" and v is not None else v)
                         for k, v in values.items())
    # format: SET_DATA's value, 0x1207 for 7E2.
    expect(not wrong, "the adapter's last requests since its return: %s; want %s", show(wrong),
           show({k: want[k] for k in wrong}))
    late = {k: "%.1f ms" % ((t - first_up_wall) * 1000) for k, (t, v) in last.items()
            if t > first_up_wall}
    expect(not late, "set after the first byte reached the device: %s", late)
    expect_line(lab, dev, line, "after the return", within=5)
    state = modem_inputs(client, True)
    expect(state is not None and state & 0xA0 == 0xA0,
           "after the return CD and DSR are not both up: modem state %r", state)
    expect(connected(client), "the client was disconnected after the return")
    client.close()
    expect(lab.stop()[1] == 0, "exit status not 0")
    log = gate_log(guest)
    back = re.search(r"Serial device \S+ back after (\S+)", log)
    expect(back, "no line that the device is back")
    dropped = sum(int(n) for n in re.findall(r"Dropped (\d+) bytes sent while the device was away",
                                             log))
    expect(dropped == len(lost) + len(up.sent) - len(got), "%d bytes logged as dropped, %d sent "
           "while away", dropped, len(lost) + len(up.sent) - len(got))
    set_again = max(t for t, v in last.values()) - returned_wall
    note = "held through the unplug (back after %s, %.2f s of CPU in 2 s away); the line set " \
        "again %.0f ms and bytes both ways %.0f/%.0f ms after the node could be opened; %d " \
        "bytes dropped as logged" % (back.group(1), cpu, set_again * 1000, took_up * 1000,
                                     took_down * 1000, dropped)

    # A hold that runs out.
    hold = 2
    lab.start(dev, baud, "-hold", "%ds" % hold)
    far = lab.device(dev, baud)
    raw = lab.client()
    raw.send(b"#")
    lab.session_started(far)
    far.flushed()
    unplugged = time.monotonic()
    guest.qmp("device_del", event="DEVICE_DELETED", id="adapter")
    expect(raw.wait(lambda e: e.closed_at, hold + 20), "the client is still connected %d s after "
           "the unplug", hold + 20)
    lasted = raw.closed_at - unplugged
    # The hold counts from when the program saw the device go, after the
    # unplug began; the guest's clock may run a little apart from the
    # host's. Without the hold the session ends within 0.2 s.
    expect(lasted >= hold * 0.9, "the client was disconnected %.2f s after the unplug, within "
           "the %d s hold", lasted, hold)
    wait_guest(guest, "grep -qF 'did not come back within %ds' /tmp/gate.log" % hold,
               "no line that the hold ran out")
    raw.close()
    guest.must("await %s no" % dev)
    guest.qmp("device_add", driver="usb-serial", id="adapter", bus="xhci.0", chardev="ftdi")
    guest.must("await %s yes" % dev)
    far.settle()
    nxt = lab.client()
    nxt.send(b"next")
    expect(far.wait(lambda e: e.data == b"next", 20), "the next client's bytes reached the device "
           "as %r", far.received())
    nxt.close()
    expect(lab.stop()[1] == 0, "exit status not 0")
    return note + "; a 2 s hold ran out, the client disconnected %.2f s after the unplug" % lasted


DEVICES = ("/dev/ttyS1", "/dev/ttyUSB0")
# The checks, each on the devices it applies to: an ISA UART cannot be
# unplugged.
CHECKS = [(check_relay, DEVICES), (check_drain, DEVICES), (check_drain_fifo, ("/dev/ttyS1",)),
          (check_stop, DEVICES),
          (check_unplug, ("/dev/ttyUSB0",)), (check_rfc2217, DEVICES),
          (check_left_as_found, DEVICES), (check_reset_batch, DEVICES),
          (check_reset_batch_slow_path, DEVICES), (check_takeover, ("/dev/ttyUSB0",)),
          (check_hold, ("/dev/ttyUSB0",))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--only", help="run only the checks whose name holds this")
    args = ap.parse_args()
    # A terminate request (CI's time limit) ends the run through the
    # finally below, which ends QEMU.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("lab: terminated"))
    t0 = time.monotonic()
    try:
        guest = Guest(args.kernel, args.initrd, args.work)
    except Exception as e:
        print("FAIL the guest did not come up: %s" % (e or type(e).__name__))
        print(tail(os.path.join(args.work, "console.log")))
        return 1
    passed = failed = 0
    try:
        print("guest up in %.1f s" % (time.monotonic() - t0), flush=True)
        lab = Lab(guest)
        for check, devices in CHECKS:
            if args.only and args.only not in check.__name__:
                continue
            for dev in devices:
                t = time.monotonic()
                try:
                    note = check(lab, dev)
                    passed += 1
                    print("PASS %s %s (%.1f s): %s" % (check.__name__, dev, time.monotonic() - t,
                                                       note), flush=True)
                except Exception as e:
                    failed += 1
                    print("FAIL %s %s (%.1f s): %s" % (check.__name__, dev, time.monotonic() - t,
                                                       e or type(e).__name__), flush=True)
                    if guest.alive():
                        print(guest.run("tail -n 20 /tmp/gate.log")[1], flush=True)
    finally:
        guest.close()
        if failed:
            print("the guest's console, at the end:\n" + tail(guest.console), flush=True)
            print("QEMU's messages:\n" + tail(os.path.join(args.work, "qemu.log")))
    print("lab took %.1f s" % (time.monotonic() - t0))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
