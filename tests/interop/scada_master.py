#!/usr/bin/python3
"""A SCADA master made of pymodbus, for the interop tests.

    scada_master.py PORT SLAVE read-holding|read-input ADDRESS COUNT
    scada_master.py PORT SLAVE read-coils ADDRESS COUNT
    scada_master.py PORT SLAVE write-register ADDRESS VALUE
    scada_master.py PORT SLAVE write-registers ADDRESS VALUE[,VALUE...]
    scada_master.py PORT SLAVE device-id
    scada_master.py PORT SLAVE arch-describe BLOCK
    scada_master.py PORT SLAVE arch-search BLOCK K1 K2 K3 K4 K5 K6
    scada_master.py PORT SLAVE arch-read BLOCK FIRST COUNT RECORD_SIZE

Prints one line: the values separated by blanks, "ok" for an acknowledged
write, "exception N" for a Modbus exception, the identification objects as
id=hex pairs, or "no-answer". The archive functions print "BLOCKS SIZE
RECORD_SIZE", "INDEX REMAINING", or "FIRST COUNT LENGTH TEXT" (the data as
text, "-" when there is none); they are not standard Modbus, so they go
through pymodbus's custom-message interface.

Like any SCADA master it asks again when no answer comes, four times in all:
the board drops a request that reaches it while it reopens its line. (This
pymodbus asks only once, whatever its retries say, unless told to retry on an
empty answer, and its client does not pass that on.)"""
import sys

from pymodbus.client import ModbusSerialClient
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.pdu import ExceptionResponse, ModbusRequest, ModbusResponse


ATTEMPTS = 4


class ArchResponse(ModbusResponse):
    """Answers to the archive functions; those to 50 and 51 are nine bytes
    after the function code."""

    _rtu_frame_size = 11

    def __init__(self, fields=b"", **kwargs):
        super().__init__(**kwargs)
        self.fields = fields

    def encode(self):
        return self.fields

    def decode(self, data):
        self.fields = bytes(data)


class DescribeResponse(ArchResponse):
    function_code = 50


class SearchResponse(ArchResponse):
    function_code = 51


class ReadResponse(ArchResponse):
    """Answer to 52: block, parameter, first, count, length (24 bits each),
    then as many data bytes as the length says."""

    function_code = 52

    @classmethod
    def calculateRtuFrameSize(cls, buffer):  # pylint: disable=invalid-name
        return 15 + int.from_bytes(bytes(buffer[10:13]), "big")


class ArchRequest(ModbusRequest):
    """A request of the archive functions: the bytes after the function code."""

    def __init__(self, function, body=b"", answer_size=9, **kwargs):
        super().__init__(**kwargs)
        self.function_code = function
        self.body = body
        self.answer_size = answer_size

    def encode(self):
        return self.body

    def decode(self, data):
        self.body = bytes(data)

    def get_response_pdu_size(self):
        return 1 + self.answer_size


def be24(data, at):
    return int.from_bytes(data[at:at + 3], "big")


def archive(client, slave, op, args):
    """One archive request and its result line."""
    nums = [int(a, 0) for a in args]
    if op == "arch-describe":
        r = client.execute(ArchRequest(50, bytes([nums[0]]), unit=slave))
    elif op == "arch-search":
        r = client.execute(ArchRequest(51, bytes(nums[:7]), unit=slave))
    else:
        block, first, count, record = nums
        body = bytes([block, 0]) + first.to_bytes(3, "big") + count.to_bytes(3, "big")
        r = client.execute(ArchRequest(52, body, answer_size=11 + count * record, unit=slave))
    if isinstance(r, ExceptionResponse):
        return "exception %d" % r.exception_code
    if r is None or r.isError() or not hasattr(r, "fields"):
        return "no-answer %s" % r
    f = r.fields
    if op == "arch-describe":
        return "%d %d %d" % (f[1], be24(f, 2), int.from_bytes(f[5:7], "big"))
    if op == "arch-search":
        return "%d %d" % (be24(f, 1), be24(f, 4))
    data = f[11:]
    return "%d %d %d %s" % (be24(f, 2), be24(f, 5), be24(f, 8), data.decode("latin-1") if data else "-")


def ask(client, slave, op, args):
    """One request; its one-line result."""
    try:
        if op.startswith("arch-"):
            return archive(client, slave, op, args)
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
    if op not in ("read-holding", "read-input", "read-coils", "write-register", "write-registers", "device-id",
                  "arch-describe", "arch-search", "arch-read"):
        print("unknown operation")
        return 2
    client = ModbusSerialClient(port=port, baudrate=19200, timeout=1)
    for custom in (DescribeResponse, SearchResponse, ReadResponse):
        client.register(custom)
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
