#!/usr/bin/python3
"""An interrupt-channel client of its own, from the published VXI-11 RPC layouts
(ONC RPC over TCP with record marking, XDR packed by hand): it links to inst0 of
a zeta-sim, serves the interrupt program 0x0607B1 on a port of its own, asks for
it with create_intr_chan, enables service requests with a handle of its choice
and checks that the analyzer's service request arrives as device_intr_srq
(procedure 30) carrying that handle, and that none arrives once disabled.

Usage: raw_intr_client.py PATH-TO-zeta-sim"""
import re
import select
import socket
import struct
import subprocess
import sys
import time

CORE, CORE_VERS = 0x0607AF, 1
INTR = 0x0607B1
HANDLE = b"\xde\xad\xbe\xef"


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def opaque(b):
    return u32(len(b)) + b + b"\0" * (-len(b) % 4)


def read_record(sock):
    data = b""
    while True:
        head = recv_all(sock, 4)
        word = struct.unpack(">I", head)[0]
        data += recv_all(sock, word & 0x7FFFFFFF)
        if word & 0x80000000:
            return data


def recv_all(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("connection closed")
        out += chunk
    return out


class Rpc:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.xid = 100

    def call(self, proc, args):
        self.xid += 1
        body = u32(self.xid) + u32(0) + u32(2) + u32(CORE) + u32(CORE_VERS) + u32(proc)
        body += u32(0) + u32(0) + u32(0) + u32(0) + args  # AUTH_NONE credentials and verifier
        self.sock.sendall(u32(0x80000000 | len(body)) + body)
        reply = read_record(self.sock)
        xid, mtype, stat, _vflavor, vlen = struct.unpack(">IIIII", reply[:20])
        pos = 20 + vlen
        accept = struct.unpack(">I", reply[pos:pos + 4])[0]
        if (xid, mtype, stat, accept) != (self.xid, 1, 0, 0):
            raise AssertionError("procedure %d: reply %r" % (proc, (xid, mtype, stat, accept)))
        return reply[pos + 4:]


def words(data, n):
    return struct.unpack(">" + "i" * n, data[:4 * n])


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def main():
    sim = subprocess.Popen([sys.argv[1], "--no-announce", "--models", "K2602B"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    try:
        port = None
        deadline = time.time() + 10
        while port is None and time.time() < deadline:
            line = sim.stdout.readline()
            m = re.search(r"VXI-11 server on 127\.0\.0\.1 core port (\d+)", line)
            if m:
                port = int(m.group(1))
        if port is None:
            fail("zeta-sim did not say its port")
        rpc = Rpc(port)

        # create_link (10): clientId, lockDevice, lock_timeout, device
        r = rpc.call(10, u32(7) + u32(0) + u32(0) + opaque(b"inst0"))
        error, lid = words(r, 2)
        if error != 0:
            fail("create_link error %d" % error)

        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        intr_port = listener.getsockname()[1]
        # create_intr_chan (25): hostAddr, hostPort, progNum, progVers, progFamily (TCP)
        r = rpc.call(25, u32(0x7F000001) + u32(intr_port) + u32(INTR) + u32(1) + u32(0))
        if words(r, 1)[0] != 0:
            fail("create_intr_chan error %d" % words(r, 1)[0])
        # device_enable_srq (20): lid, enable, handle<40>
        r = rpc.call(20, u32(lid) + u32(1) + opaque(HANDLE))
        if words(r, 1)[0] != 0:
            fail("device_enable_srq error %d" % words(r, 1)[0])
        # device_write (11): lid, io_timeout, lock_timeout, flags (END), data
        msg = b"*CLS;*SRE 16;*IDN?\n"
        r = rpc.call(11, u32(lid) + u32(2000) + u32(2000) + u32(8) + opaque(msg))
        if words(r, 2) != (0, len(msg)):
            fail("device_write %r" % (words(r, 2),))

        ready, _, _ = select.select([listener], [], [], 5)
        if not ready:
            fail("the server never opened the interrupt channel")
        conn, _ = listener.accept()
        conn.settimeout(5)
        call = read_record(conn)
        xid, mtype, rpcvers, prog, vers, proc = struct.unpack(">IIIIII", call[:24])
        if (mtype, rpcvers, prog, vers, proc) != (0, 2, INTR, 1, 30):
            fail("not device_intr_srq: %r" % ((mtype, rpcvers, prog, vers, proc),))
        pos = 24
        for _ in range(2):  # credentials, verifier
            pos += 8 + ((struct.unpack(">I", call[pos + 4:pos + 8])[0] + 3) & ~3)
        n = struct.unpack(">I", call[pos:pos + 4])[0]
        handle = call[pos + 4:pos + 4 + n]
        if handle != HANDLE:
            fail("device_intr_srq handle %r, sent %r" % (handle, HANDLE))

        # device_readstb (13): the request is there, with message available.
        r = rpc.call(13, u32(lid) + u32(0) + u32(2000) + u32(2000))
        error, stb = words(r, 2)
        if (error, stb) != (0, 0x50):
            fail("device_readstb %r" % ((error, stb),))
        # device_read (12): take the answer, so the next query raises the request again.
        r = rpc.call(12, u32(lid) + u32(256) + u32(2000) + u32(2000) + u32(0) + u32(0))
        if b"K2602B" not in r:
            fail("no identity in %r" % r)

        # Disabled: the next request is not called back.
        rpc.call(20, u32(lid) + u32(0) + opaque(HANDLE))
        rpc.call(11, u32(lid) + u32(2000) + u32(2000) + u32(8) + opaque(b"*IDN?\n"))
        ready, _, _ = select.select([conn], [], [], 0.5)
        if ready:
            fail("device_intr_srq after the request was disabled")
        rpc.call(23, u32(lid))  # destroy_link
        print("ok: device_intr_srq with handle %s" % handle.hex())
    finally:
        sim.terminate()
        sim.wait(10)


if __name__ == "__main__":
    main()
