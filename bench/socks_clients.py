"""Many SOCKS5 clients of one proxy, opened 256 at a time and then held.

  socks_clients.py greet HOST PORT COUNT
      Each client sends the greeting "no authentication" and nothing more (60 s to connect them
      all). A second later, counts those the proxy has closed. Prints
      "ready connected C failed F unfinished U closed-by-proxy X".
  socks_clients.py relay HOST PORT COUNT DEST
      Each client sends the greeting and a CONNECT to the IPv4 address DEST, port 9000, and is
      held once the proxy's reply says it succeeded (120 s for all). Prints
      "ready held H failed F unfinished U".

Either way the clients are then held for up to 10 minutes, until the script is ended.
"""
import errno
import selectors
import socket
import struct
import sys
import time

GREETING = b"\x05\x01\x00"
WINDOW = {"greet": 60, "relay": 120}


def run(mode, host, port, count, dest=None):
    req = GREETING
    if mode == "relay":
        req += b"\x05\x01\x00\x01" + socket.inet_aton(dest) + struct.pack(">H", 9000)
    sel, held, started, failed, got = selectors.DefaultSelector(), [], 0, 0, {}
    end = time.time() + WINDOW[mode]
    while (started < count or sel.get_map()) and time.time() < end:
        while started < count and len(sel.get_map()) < 256:
            s = socket.socket()
            s.setblocking(False)
            started += 1
            if s.connect_ex((host, port)) not in (0, errno.EINPROGRESS):
                failed += 1
                s.close()
                continue
            sel.register(s, selectors.EVENT_WRITE)
        for key, ev in sel.select(0.2):
            s = key.fileobj
            try:
                if ev & selectors.EVENT_WRITE:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        raise OSError
                    s.send(req)
                    if mode == "greet":
                        sel.unregister(s)
                        held.append(s)
                    else:
                        got[s] = b""
                        sel.modify(s, selectors.EVENT_READ)
                    continue
                d = s.recv(64)
                if not d:
                    raise OSError
                got[s] += d
                if len(got[s]) >= 12:  # the greeting's answer (2) and the reply (10)
                    sel.unregister(s)
                    if got[s][:2] == b"\x05\x00" and got[s][3] == 0:
                        held.append(s)
                    else:
                        failed += 1
                        s.close()
            except OSError:
                sel.unregister(s)
                failed += 1
                s.close()
    unfinished = count - len(held) - failed
    if mode == "greet":
        time.sleep(1)
        closed = 0
        for s in held:
            try:
                while s.recv(4096):
                    pass
                closed += 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        print("ready connected", len(held), "failed", failed, "unfinished", unfinished,
              "closed-by-proxy", closed, flush=True)
    else:
        print("ready held", len(held), "failed", failed, "unfinished", unfinished, flush=True)
    time.sleep(600)


def main(argv):
    if len(argv) < 4 or argv[0] not in WINDOW or (argv[0] == "relay") != (len(argv) == 5):
        sys.exit(__doc__)
    run(argv[0], argv[1], int(argv[2]), int(argv[3]), argv[4] if len(argv) == 5 else None)


if __name__ == "__main__":
    main(sys.argv[1:])
