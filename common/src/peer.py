#!/usr/bin/python3
"""An independent control-queue peer for the tests, written from the record's
layout alone: mailbox as the System V type, then code (int32), text (64
bytes), value (int32), param (int32), little-endian, 76 bytes.

  peer.py send KEY MAILBOX CODE VALUE PARAM TEXT_HEX   one record
  peer.py raw KEY MAILBOX HEX                          any bytes (bad records)
  peer.py recv KEY MAILBOX TIMEOUT_MS                  one record, printed as
      mtype=.. len=.. code=.. value=.. param=.. text=<hex of 64 bytes> raw=<hex>
Exit status 0, 1 on time-out or error.
"""
import struct
import sys
import time

import sysv_ipc

BODY = struct.Struct("<i64sii")
assert BODY.size == 76


def main(argv):
    cmd, key = argv[1], int(argv[2])
    q = sysv_ipc.MessageQueue(key)
    if cmd == "send":
        mailbox, code, value, param = (int(a) for a in argv[3:7])
        text = bytes.fromhex(argv[7])
        if len(text) > 64:
            raise SystemExit("text longer than 64 bytes")
        q.send(BODY.pack(code, text.ljust(64, b"\0"), value, param), block=False, type=mailbox)
        return 0
    if cmd == "raw":
        q.send(bytes.fromhex(argv[4]), block=False, type=int(argv[3]))
        return 0
    if cmd == "recv":
        mailbox, timeout = int(argv[3]), int(argv[4]) / 1000.0
        end = time.monotonic() + timeout
        while True:
            try:
                data, mtype = q.receive(block=False, type=mailbox)
                break
            except sysv_ipc.BusyError:
                if time.monotonic() >= end:
                    print("time-out", file=sys.stderr)
                    return 1
                time.sleep(0.002)
        line = "mtype=%d len=%d" % (mtype, len(data))
        if len(data) == BODY.size:
            code, text, value, param = BODY.unpack(data)
            line += " code=%d value=%d param=%d text=%s" % (code, value, param, text.hex())
        print(line + " raw=" + data.hex())
        return 0
    raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
