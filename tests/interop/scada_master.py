#!/usr/bin/python3
"""A SCADA master made of pymodbus, for the interop tests.

    scada_master.py PORT SLAVE read-holding|read-input ADDRESS COUNT
    scada_master.py PORT SLAVE read-coils ADDRESS COUNT
    scada_master.py PORT SLAVE write-register ADDRESS VALUE
    scada_master.py PORT SLAVE write-registers ADDRESS VALUE[,VALUE...]
    scada_master.py PORT SLAVE device-id

Prints one line: the values separated by blanks, "ok" for an acknowledged
write, "exception N" for a Modbus exception, the identification objects as
id=hex pairs, or "no-answer"."""
import sys

from pymodbus.client import ModbusSerialClient
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.pdu import ExceptionResponse


def main():
    port, slave, op = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    args = sys.argv[4:]
    client = ModbusSerialClient(port=port, baudrate=19200, timeout=1, retries=3)
    if not client.connect():
        print("no-connect")
        return 2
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
        elif op == "device-id":
            r = client.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, unit=slave))
        else:
            print("unknown operation")
            return 2
    except Exception as e:  # pymodbus reports a silent slave by raising
        print("no-answer", type(e).__name__)
        return 1
    finally:
        client.close()
    if isinstance(r, ExceptionResponse):
        print("exception", r.exception_code)
    elif r is None or r.isError():
        print("no-answer", r)
    elif op in ("read-holding", "read-input"):
        print(" ".join(str(v) for v in r.registers))
    elif op == "device-id":
        print(" ".join("%d=%s" % (k, bytes(v).hex()) for k, v in sorted(r.information.items())))
    else:
        print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
