"""Takes syslog's datagrams at /dev/log and prints each one on a line."""

import os
import socket

path = "/dev/log"
if os.path.exists(path):
    os.unlink(path)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
print("listening", flush=True)
while True:
    print(s.recv(65536).decode(errors="replace"), flush=True)
