#!/usr/bin/python3
"""cockpit's side of fenwix's start-up, written from the control record's
layout alone (System V type = mailbox; then code, 64-byte text, value, param:
little-endian int32s, 76 bytes), for the engine's tests.

  cockpit_peer.py burst KEY [factory]   queue the start-up configuration on
                                        mailbox 200, a stray run-time code
                                        among it, MSG_UI_CFG_COMPLETE last
  cockpit_peer.py session KEY           wait for MSG_UI_CFG_COMPLETE (2000)
                                        and MSG_UI_REC_READY (2048), send
                                        MSG_POWER_OFF, wait for
                                        MSG_UI_CLOSED_FENWIX (2000)
Each record received is printed as "got MAILBOX CODE VALUE". Exit status 0,
1 on a time-out.
"""
import struct
import sys
import time

import sysv_ipc

BODY = struct.Struct("<i64sii")

BURST = [  # (code, value) in cockpit's order
    (2002, 81),   # MSG_UI_SET_UTC
    (607, 0),     # MSG_UI_SET_GSENSOR_DEBUG
    (2013, 1),    # MSG_UI_SET_PARK_REC
    (2014, 2),    # MSG_UI_SET_MEMORYRATIO
    (2015, 0),    # MSG_UI_SET_PARK_QUALITY
    (2022, 2),    # MSG_UI_SET_CHANNELS
    (2004, 0),    # MSG_UI_REC_STOP: stray, to be dropped
    (2001, 1),    # MSG_UI_SET_ACC
    (7003, 130), (7004, 200), (7005, 180), (7006, 300), (7009, 5), (7010, 5),
    (7007, 0),    # MSG_LDWS_SET_APPLY
    (7002, 1),    # MSG_LDWS_SET_ENABLE
    (2000, 0),    # MSG_UI_CFG_COMPLETE
]


def send(q, mailbox, code, value=0):
    q.send(BODY.pack(code, b"\0" * 64, value, 0), block=False, type=mailbox)


def expect(q, mailbox, code, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            data, mtype = q.receive(block=False, type=mailbox)
        except sysv_ipc.BusyError:
            time.sleep(0.005)
            continue
        got, _text, value, _param = BODY.unpack(data)
        print("got %d %d %d" % (mtype, got, value), flush=True)
        if got == code:
            return True
    print("time-out waiting for %d on %d" % (code, mailbox), flush=True)
    return False


def main(argv):
    cmd, key = argv[1], int(argv[2])
    q = sysv_ipc.MessageQueue(key, sysv_ipc.IPC_CREAT, mode=0o660)
    if cmd == "burst":
        if len(argv) > 3 and argv[3] == "factory":
            send(q, 200, 606, 1)
        for code, value in BURST:
            send(q, 200, code, value)
        return 0
    if cmd == "session":
        if not expect(q, 2000, 2000) or not expect(q, 2000, 2048):
            return 1
        send(q, 200, 201)  # MSG_POWER_OFF
        return 0 if expect(q, 2000, 2009) else 1
    raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
