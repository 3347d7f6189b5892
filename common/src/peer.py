#!/usr/bin/python3
"""An independent control-queue peer for the tests, written from the record's
layout alone: mailbox as the System V type, then code (int32), text (64
bytes), value (int32), param (int32), little-endian, 76 bytes.

  peer.py send KEY MAILBOX CODE VALUE PARAM TEXT_HEX   one record
  peer.py raw KEY MAILBOX HEX                          any bytes (bad records)
  peer.py recv KEY MAILBOX TIMEOUT_MS                  one record, printed as
      mtype=.. len=.. code=.. value=.. param=.. text=<hex of 64 bytes> raw=<hex>
cockpit's side of fenwix's start-up (the queue is made when missing):
  peer.py burst KEY [factory]   queue the start-up configuration on mailbox
                                200, a stray run-time code among it,
                                MSG_UI_CFG_COMPLETE last
  peer.py session KEY           wait for MSG_UI_CFG_COMPLETE (2000) and
                                MSG_UI_REC_READY (2048), send MSG_POWER_OFF,
                                wait for MSG_UI_CLOSED_FENWIX (2000); each
                                record received printed as
                                "got MAILBOX CODE VALUE"
Exit status 0, 1 on time-out or error.
"""
import struct
import sys
import time

import sysv_ipc

BODY = struct.Struct("<i64sii")
assert BODY.size == 76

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


def send(q, mailbox, code, value=0, param=0, text=b""):
    q.send(BODY.pack(code, text.ljust(64, b"\0"), value, param), block=False, type=mailbox)


def receive(q, mailbox, timeout):
    """One record of the mailbox, or None after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        try:
            return q.receive(block=False, type=mailbox)
        except sysv_ipc.BusyError:
            if time.monotonic() >= end:
                return None
            time.sleep(0.002)


def expect(q, mailbox, code, timeout=10.0):
    end = time.monotonic() + timeout
    while True:
        got = receive(q, mailbox, max(0.0, end - time.monotonic()))
        if got is None:
            print("time-out waiting for %d on %d" % (code, mailbox), flush=True)
            return False
        data, mtype = got
        got_code, _text, value, _param = BODY.unpack(data)
        print("got %d %d %d" % (mtype, got_code, value), flush=True)
        if got_code == code:
            return True


def main(argv):
    cmd, key = argv[1], int(argv[2])
    if cmd == "burst":
        q = sysv_ipc.MessageQueue(key, sysv_ipc.IPC_CREAT, mode=0o660)
        if len(argv) > 3 and argv[3] == "factory":
            send(q, 200, 606, 1)
        for code, value in BURST:
            send(q, 200, code, value)
        return 0
    if cmd == "session":
        q = sysv_ipc.MessageQueue(key, sysv_ipc.IPC_CREAT, mode=0o660)
        if not expect(q, 2000, 2000) or not expect(q, 2000, 2048):
            return 1
        send(q, 200, 201)  # MSG_POWER_OFF
        return 0 if expect(q, 2000, 2009) else 1
    q = sysv_ipc.MessageQueue(key)
    if cmd == "send":
        mailbox, code, value, param = (int(a) for a in argv[3:7])
        text = bytes.fromhex(argv[7])
        if len(text) > 64:
            raise SystemExit("text longer than 64 bytes")
        send(q, mailbox, code, value, param, text)
        return 0
    if cmd == "raw":
        q.send(bytes.fromhex(argv[4]), block=False, type=int(argv[3]))
        return 0
    if cmd == "recv":
        got = receive(q, int(argv[3]), int(argv[4]) / 1000.0)
        if got is None:
            print("time-out", file=sys.stderr)
            return 1
        data, mtype = got
        line = "mtype=%d len=%d" % (mtype, len(data))
        if len(data) == BODY.size:
            code, text, value, param = BODY.unpack(data)
            line += " code=%d value=%d param=%d text=%s" % (code, value, param, text.hex())
        print(line + " raw=" + data.hex())
        return 0
    raise SystemExit("unknown command " + cmd)

if __name__ == "__main__":
    sys.exit(main(sys.argv))
