#!/usr/bin/python3
"""A SCADA master made of pymodbus, for the interop tests.

    scada_master.py PORT SLAVE read-holding|read-input ADDRESS COUNT
    scada_master.py PORT SLAVE read-coils ADDRESS COUNT
    scada_master.py PORT SLAVE write-register ADDRESS VALUE
    scada_master.py PORT SLAVE write-registers ADDRESS VALUE[,VALUE...]
    scada_master.py PORT SLAVE device-id

Prints one line: the values separated by blanks, "ok" for an acknowledged
write, "exception N" for a Modbus exception, the identification objects as
id=hex pairs, or "no-answer".

Like any SCADA master it asks again when no answer comes, four times in all:
the board drops a request that reaches it while it reopens its line. (This
pymodbus asks only once, whatever its retries say, unless told to retry on an
empty answer, and its client does not pass that on.)"""
import sys

from pymodbus.client import ModbusSerialClient
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.pdu import ExceptionResponse


ATTEMPTS = 4


def ask(client, slave, op, args):
    """One request; its one-line result."""
    try:
        if op == "read-holding":
            r = client.read_holding_registers(int(args[0]), int(args[1]), slave=slave)
        elif op == "read-input":
            r = client.read_input_registers(int(args[0]), int(args[1]), slave=slave)
        elif op == "read-coils":
            r = client.read_coils(int(args[0]), int(args[1]), slave=slave)
        elif op == "write-register":
            r = client.write_register(int(args[0]), int(args[1]), slave=slave)
        elif op == "write-registers":
            r = client.write_registers(int(args[0]), [int(v) for v in args[1].split(",")], slave=slave)
        else:
            r = client.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, unit=slave))
    except Exception as e:  # pymodbus reports a silent slave by raising
        return "no-answer %s" % type(e).__name__
    if isinstance(r, ExceptionResponse):
        return "exception %d" % r.exception_code
    if r is None or r.isError():
        return "no-answer %s" % r
    if op in ("read-holding", "read-input"):
        return " ".join(str(v) for v in r.registers)
    if op == "device-id":
        return " ".join("%d=%s" % (k, bytes(v).hex()) for k, v in sorted(r.information.items()))
    return "ok"


def main():
    port, slave, op = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    args = sys.argv[4:]
    if op not in ("read-holding", "read-input", "read-coils", "write-register", "write-registers", "device-id"):
        print("unknown operation")
        return 2
    client = ModbusSerialClient(port=port, baudrate=19200, timeout=1)
    if not client.connect():
        print("no-connect")
        return 2
    try:
        for _ in range(ATTEMPTS):
            result = ask(client, slave, op, args)
            if not result.startswith("no-answer"):
                break
    finally:
        client.close()
    print(result)
    return 1 if result.startswith("no-answer") else 0


if __name__ == "__main__":
    sys.exit(main())
