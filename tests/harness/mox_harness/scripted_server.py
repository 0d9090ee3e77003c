"""A TCP server for edge cases of a protocol: plays a script to each client in turn and
prints what the client sent. Usage: scripted_server.py ADDRESS PORT SCRIPT_FILE (a Python
literal list of steps: ("send", bytes), ("expect", prefix), ("sleep", seconds),
("close",), ("shutdown",)). An "expect" reads one line; a line without the prefix ends the
client. "shutdown" ends the sending side only and reads on until the client closes, so
that the client sees the end of the stream and never a reset for what it still sends."""

import ast
import socket
import sys
import time


def serve(conn, script):
    f = conn.makefile("rb")
    for step in script:
        if step[0] == "send":
            conn.sendall(step[1])
        elif step[0] == "expect":
            line = f.readline()
            print("got", line.decode(errors="replace").rstrip("\r\n"), flush=True)
            if not line.startswith(step[1]):
                return
        elif step[0] == "sleep":
            time.sleep(step[1])
        elif step[0] == "close":
            return
        elif step[0] == "shutdown":
            conn.shutdown(socket.SHUT_WR)
    # Drain what the client still sends until it closes.
    conn.settimeout(30)
    try:
        for line in f:
            print("got", line.decode(errors="replace").rstrip("\r\n"), flush=True)
    except OSError:
        pass


def main():
    address, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(path) as fh:
        script = ast.literal_eval(fh.read())
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(8)
    while True:
        conn, _ = s.accept()
        print("client", flush=True)
        try:
            serve(conn, script)
        finally:
            conn.close()
            print("closed", flush=True)


if __name__ == "__main__":
    main()
