#!/usr/bin/python3
"""pyserial's rfc2217:// client against the program, in scenarios the
end-to-end tests name. The test process hands over the device's side of the
pseudo-terminal as an inherited descriptor, so this script plays both ends:
the client through pyserial, the device through the descriptor, reading the
line's settings back with TCGETS2 (on the master it reads the slave's).

Usage: pyserial_client.py SCENARIO PORT DEVICE_FD
Prints "ok" and exits 0 when every check holds; a failed check raises."""

import array
import fcntl
import os
import select
import struct
import sys
import termios
import threading
import time

import serial

TCGETS2 = 0x802C542A
CSTOPB = 0o100
CRTSCTS = 0o20000000000
IXON = 0o2000


def line(fd):
    """(speed, two stop bits, XON/XOFF, RTS/CTS) as the device's side sees them."""
    buf = array.array('B', [0] * 44)
    fcntl.ioctl(fd, TCGETS2, buf)
    iflag, _, cflag = struct.unpack_from('III', buf, 0)
    speed = struct.unpack_from('I', buf, 40)[0]
    return speed, bool(cflag & CSTOPB), bool(iflag & IXON), bool(cflag & CRTSCTS)


def read_device(fd, n, timeout=10.0):
    got = b''
    end = time.time() + timeout
    while len(got) < n and time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            got += os.read(fd, n - len(got))
    return got


def write_device(fd, data):
    view = memoryview(data)
    while view:
        _, w, _ = select.select([], [fd], [], 5)
        assert w, "device side blocked"
        view = view[os.write(fd, view):]


def open_client(port, query='', **settings):
    # pyserial's default open: RTS and DTR on, each answer checked.
    return serial.serial_for_url('rfc2217://127.0.0.1:%d%s' % (port, query), timeout=5,
                                 **settings)


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def settings(port, dev):
    s = open_client(port, baudrate=9600, stopbits=serial.STOPBITS_TWO, xonxoff=True)
    expect(line(dev) == (9600, True, True, False), 'opened line %r' % (line(dev),))
    s.write(b'at 9600')
    expect(read_device(dev, 7) == b'at 9600', 'bytes at 9600')
    # A boot loader switching speed mid-session.
    s.baudrate = 460800
    expect(line(dev)[0] == 460800, 'speed after change %r' % (line(dev),))
    s.xonxoff = False
    s.rtscts = True
    expect(line(dev) == (460800, True, False, True), 'flow after change %r' % (line(dev),))
    s.write(b'at 460800')
    expect(read_device(dev, 9) == b'at 460800', 'bytes after the change')
    write_device(dev, b'reply')
    expect(s.read(5) == b'reply', 'reply after the change')
    # A pseudo-terminal keeps 8 data bits whatever is asked: the answer says
    # so, and pyserial refuses the answer.
    try:
        s.bytesize = serial.SEVENBITS
        raise AssertionError('7 data bits were reported taken')
    except ValueError as e:
        expect('datasize' in str(e), 'refusal names the data size: %s' % e)
    s.send_break(0.05)
    s.close()


def every_byte(port, dev):
    s = open_client(port)
    up = bytes(range(256)) + b'\xff' * 20000 + bytes(range(256)) * 200 + b'\xff'
    down = b'\xff' * 20000 + bytes(range(255, -1, -1)) * 200 + b'\xff\xff'
    got = {}
    t = threading.Thread(target=lambda: got.setdefault('dev', read_device(dev, len(up), 60)))
    t.start()
    s.write(up)
    write_device(dev, down)
    at_client = b''
    end = time.time() + 60
    while len(at_client) < len(down) and time.time() < end:
        at_client += s.read(len(down) - len(at_client))
    t.join()
    expect(got['dev'] == up, 'client to device: %d of %d bytes' % (len(got['dev']), len(up)))
    expect(at_client == down, 'device to client: %d of %d bytes' % (len(at_client), len(down)))
    s.close()


def purge(port, dev):
    s = open_client(port, '?poll_modem')
    write_device(dev, b'stale')
    time.sleep(0.3)
    s.reset_input_buffer()
    s.reset_output_buffer()
    write_device(dev, b'fresh')
    expect(s.read(5) == b'fresh', 'only what came after the purge')
    # A pseudo-terminal has no modem lines: all read as down, and asking is
    # answered rather than left to time out.
    expect((s.cts, s.dsr, s.ri, s.cd) == (False, False, False, False), 'modem lines')
    s.close()


def control_lines(port, dev):
    """The default open and the control lines on a device without modem
    lines, as pyserial's own suite drives them: every change is answered as
    asked, and the input lines read without asking the server."""
    s = open_client(port)
    expect((s.dtr, s.rts) == (True, True), 'opened with DTR and RTS on')
    for dtr, rts in ((False, True), (False, False), (True, False), (True, True)):
        s.dtr = dtr  # raises when the answer differs
        s.rts = rts
        expect((s.dtr, s.rts) == (dtr, rts), 'outputs %r' % ((dtr, rts),))
    # No ?poll_modem: the state the server sent when the option was agreed.
    expect((s.cts, s.dsr, s.ri, s.cd) == (False, False, False, False), 'input lines')
    s.break_condition = True
    s.break_condition = False
    s.write(b'echo?')
    expect(read_device(dev, 5) == b'echo?', 'bytes after the changes')
    write_device(dev, b'reply')
    expect(s.read(5) == b'reply', 'reply after the changes')
    s.close()
    # A second session starts afresh, with the same answers.
    s = open_client(port)
    expect(s.ri is False, 'RI in the next session')
    s.close()


def shared(port, dev):
    """Two clients of one port (-clients 2): the first sets the line, the
    second is answered with the line as it is, both get the device's bytes,
    and once the first has left the second sets the line."""
    first = open_client(port, baudrate=9600)
    second = open_client(port, baudrate=9600)  # what the line has: taken
    expect(line(dev)[0] == 9600, 'line after the first open %r' % (line(dev),))
    try:
        second.baudrate = 19200
        raise AssertionError('the second client changed the line')
    except (ValueError, serial.SerialException) as e:
        expect('rejected' in str(e), 'refusal %r' % e)
    expect(line(dev)[0] == 9600, 'line after the refusal %r' % (line(dev),))
    first.write(b'one')
    expect(read_device(dev, 3) == b'one', 'first client to the device')
    second.write(b'two\xff')
    expect(read_device(dev, 4) == b'two\xff', 'second client to the device')
    write_device(dev, b'to both\xff')
    for s in (first, second):
        expect(s.read(8) == b'to both\xff', 'device bytes to each client')
    first.close()
    time.sleep(1)  # the first's wind-down: it leaves once the line is quiet
    second.baudrate = 19200
    expect(line(dev)[0] == 19200, 'line set by the second %r' % (line(dev),))
    second.close()


def main():
    scenario, port, dev = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    {'settings': settings, 'every-byte': every_byte, 'purge': purge,
     'control-lines': control_lines, 'shared': shared}[scenario](port, dev)
    print('ok')


if __name__ == '__main__':
    main()
