#!/usr/bin/python3
"""The real-driver lab's driver: boots the guest, plays each device's far end
on the host, runs the program in the guest and checks it from the host as its
clients do. Run by .ci/lab.sh, which builds the guest."""
import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

GUEST_PORT = 7000


def listen_unix(path):
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(1)
    s.settimeout(60)
    return s


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Guest:
    """QEMU with the guest, its command channel and its QMP monitor. Every
    host-side end is a Unix socket the lab listens on and QEMU connects to."""

    def __init__(self, kernel, initrd, work):
        self.work = work
        self.port = free_port()
        names = ("ctl", "uart", "ftdi", "qmp")
        servers = {n: listen_unix(os.path.join(work, n + ".sock")) for n in names}
        chardevs = []
        for n in names:
            chardevs += ["-chardev", "socket,id=%s,path=%s" % (n, servers[n].getsockname())]
        self.console = os.path.join(work, "console.log")
        args = ["qemu-system-x86_64", "-nodefaults", "-display", "none", "-no-reboot",
                "-m", "256", "-kernel", kernel, "-initrd", initrd,
                "-append", "console=ttyS2 panic=-1",
                *chardevs,
                "-serial", "chardev:ctl", "-serial", "chardev:uart",
                "-serial", "file:" + self.console,
                "-device", "qemu-xhci,id=xhci",
                "-device", "usb-serial,id=adapter,bus=xhci.0,chardev=ftdi",
                "-netdev", "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:%d-:%d"
                % (self.port, GUEST_PORT),
                "-device", "e1000,netdev=net",
                "-mon", "chardev=qmp,mode=control"]
        self.qemu = subprocess.Popen(args, stdin=subprocess.DEVNULL)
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

    def close(self):
        if self.qemu.poll() is None:
            self.qemu.kill()
        self.qemu.wait()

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
        """Runs a shell line in the guest: (status, output)."""
        self.sock["ctl"].settimeout(timeout)
        self.ctl.write(command.encode() + b"\n")
        return self._reply()

    def must(self, command, timeout=20):
        rc, out = self.run(command, timeout)
        if rc != 0:
            raise AssertionError("guest: %s: status %d: %s" % (command, rc, out))
        return out

    def _qmp_line(self):
        line = self.qmpf.readline()
        if not line:
            raise AssertionError("QMP closed")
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    t0 = time.monotonic()
    guest = Guest(args.kernel, args.initrd, args.work)
    try:
        print("guest up in %.1f s" % (time.monotonic() - t0), flush=True)
        print(guest.must("ls /dev/ttyS1 /dev/ttyUSB0; uname -r; cat /lab/modules | wc -l"))
    finally:
        guest.close()


if __name__ == "__main__":
    main()
