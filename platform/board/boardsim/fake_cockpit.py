#!/usr/bin/env python3
"""A stand-in for cockpit in boardsim run's own tests: it talks to the
board's microcontroller as the system controller does and asks it to reboot
or power off, so the supervisor's part can be checked without the real
program. Behaviour by argv[1]:
  reboot-then-off  first boot asks for a reboot, the second for a power-off
  off-on-key-off   polls until ACC and external power are off, then powers off
  hang             does nothing (the power must be cut)
"""
import os
import sys
import termios
import time

root = os.environ["BOARD_ROOT"]
port = os.path.join(root, "dev/ttyTCC2")
mode = sys.argv[1] if len(sys.argv) > 1 else "hang"
boots = os.path.join(root, "board/fake_boots")


def frame(cmd):
    return bytes([0x32, cmd, 0, (0x32 + cmd) & 0xFF])


def open_port():
    for _ in range(200):
        try:
            fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
            attrs = termios.tcgetattr(fd)
            attrs[0] = attrs[1] = attrs[3] = 0
            attrs[6][termios.VMIN] = 7
            attrs[6][termios.VTIME] = 0
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            return fd
        except OSError:
            time.sleep(0.05)
    sys.exit(3)


n = int(open(boots).read()) + 1 if os.path.exists(boots) else 1
open(boots, "w").write(str(n))
print("fake cockpit boot %d" % n, flush=True)
fd = open_port()
if mode == "reboot-then-off":
    os.write(fd, frame(2 if n == 1 else 3))
elif mode == "off-on-key-off":
    while True:
        os.write(fd, frame(1))
        status = os.read(fd, 7)
        if len(status) == 7 and status[1] & 0xC0 == 0:
            print("fake cockpit: key off seen", flush=True)
            os.write(fd, frame(3))
        time.sleep(0.1)
while True:
    time.sleep(1)
