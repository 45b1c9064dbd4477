"""Runs every scenario of a differential run against the programs of ONE
build and leaves what they produced, raw, in OUT/<scenario>/: the other build
is run the same way with the same arguments, and compare.py holds the two.

    scenarios.py --programs BUILD/bin --harness HARNESS/bin --out OUT --anchor EPOCH [--only NAME...] [--jobs N]

--programs: where zrn_board and zrn_monitor are taken from (the build under
test). --harness: where the simulated SU, libzrn_fastclock.so and stick.sh are
taken from; both sides of a run use the same, so that both get the very same
inputs. --anchor: the epoch second the fast clocks of both sides count from.

Each scenario writes OUT/<scenario>/ROOT (the simulation roots it ran under,
one a line, for the comparison to set aside) and one file per artefact. A
scenario that could not reach a step writes OUT/<scenario>/FAILED with the
reason, which the comparison reports as a failure of its own.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import typing

from rig import (Root, ScadaLine, SimSu, Started, SyslogSink, be16, be24, children_of, eventually, fast_clock_env,
                 hexed, process_state, read_text, sealed, write_text)


# The SU's clock held at 5 March 2024, 14:07:00 UTC, in its identification
# registers and in the wall clock it stamps its records with: its records, the
# export's name and the time the board is told are the same in every run.
SU_CLOCK_AT = 1709647620
FIXED_SU_CLOCK = ("--reg", "5=24", "--reg", "6=0x0305", "--reg", "7=14", "--reg", "8=0x0700")
# The board's wall clock held at 6 March 2024, 09:30:00 UTC: what it does once
# a minute or every ten seconds (the minute step, the archive writer's runs,
# following the SU's clock) is then done once, at start, in every run, and it
# stamps the same time on every line. Its sleeps and time-outs run as usual.
BOARD_CLOCK_AT = 1709717400
# A rate this small holds a clock: from the anchor it moves a second in 30 years.
HELD = 1e-9


class ScenarioFailed(Exception):
    pass


def require(ok, what):
    if not ok:
        raise ScenarioFailed(what)


class Context:
    def __init__(self, args):
        self.programs = os.path.abspath(args.programs)
        self.harness = os.path.abspath(args.harness)
        self.out = os.path.abspath(args.out)
        self.anchor = args.anchor
        self.scratch = tempfile.mkdtemp(prefix="zrn-diff-scratch.")

    def program(self, name):
        return os.path.join(self.programs, name)


class Artefacts:
    """OUT/<scenario>/<name>: what one scenario produced."""

    def __init__(self, ctx, scenario):
        self.dir = os.path.join(ctx.out, scenario)
        os.makedirs(self.dir, exist_ok=True)

    def put(self, name, text):
        write_text(os.path.join(self.dir, name), text)

    def put_root(self, root):
        """Notes a simulation root the scenario ran under (one a line)."""
        with open(os.path.join(self.dir, "ROOT"), "a") as f:
            f.write(root.dir + "\n")


# ---------------------------------------------------------------- common pieces

def board_files(root, dirs=("SYS_LOGS", "ARCHIVES", "SETTINGS")):
    """The board's own files beside the program: a listing of the home
    directory, then each file of `dirs` whole."""
    listing, contents = [], []
    home = root.app()
    for dirpath, dirnames, filenames in os.walk(home):
        dirnames.sort()
        rel = os.path.relpath(dirpath, home)
        for name in sorted(filenames):
            p = os.path.join(dirpath, name)
            r = os.path.normpath(os.path.join(rel, name))
            # The program file itself is what differs between the two
            # builds: it is listed, its size is not compared.
            if r in ("zrn_board", "zrn_monitor"):
                listing.append("%s  <program>" % r)
                continue
            listing.append("%s  %d bytes" % (r, os.path.getsize(p)))
            if r.split("/")[0] in dirs:
                contents.append("==== %s\n%s" % (r, read_text(p)))
    return "\n".join(listing) + "\n", "\n".join(contents)


def stand_in_calls(root, names=("date", "reboot", "sync", "mount", "umount")):
    return "".join("==== %s\n%s" % (n, root.calls(n)) for n in names)


def monitor_fifo(root):
    """The supervisor's FIFO, read (and drained) by the driver in its place, as
    on a pad without the supervisor; its descriptor."""
    path = root.path("tmp/to_monitor_fifo")
    os.mkfifo(path, 0o600)
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)


class Pad:
    """The board of one build under its own root, the SU on the device line,
    the SCADA line held by the driver, the system log caught."""

    def __init__(self, ctx, su_args, board_clock=(BOARD_CLOCK_AT, HELD), su_clock=(SU_CLOCK_AT, HELD),
                 scada=True, preload=None, whole=True):
        self.ctx = ctx
        self.root = Root(ctx.harness)
        self.syslog = SyslogSink(self.root.path("dev/log"))
        self.scada = ScadaLine(self.root.path("dev/ttyS1")) if scada else None
        self.fifo = monitor_fifo(self.root)
        self.env_extra = fast_clock_env(ctx.harness, *board_clock)
        if preload:
            self.env_extra["LD_PRELOAD"] += " " + preload
        self.whole = whole
        self.su = None
        if su_args is not None:
            self.su = SimSu(self.root, su_args, fast_clock_env(ctx.harness, *su_clock))
        self.board = None

    def start_board(self):
        exe = self.root.install(self.ctx.program("zrn_board"), "zrn_board")
        self.board = Started([exe], self.root.app(), self.root.env(self.env_extra),
                             self.root.path("board.out"), self.root.path("board.err"))

    def out(self):
        return self.board.out() if self.board else ""

    def stop(self):
        if self.board:
            self.board.stop()
        if self.su:
            self.su.stop()

    def collect(self, art):
        """The artefacts of a board scenario; unless whole, without the SU's
        request log and the archive's files."""
        art.put_root(self.root)
        art.put("stdout", self.out())
        art.put("stderr", self.board.err() if self.board else "")
        dirs = ("SYS_LOGS", "ARCHIVES", "SETTINGS") if self.whole else ("SYS_LOGS",)
        listing, contents = board_files(self.root, dirs)
        art.put("files", listing)
        art.put("logs", contents)
        art.put("calls", stand_in_calls(self.root))
        art.put("syslog", "".join(d + "\n" for d in self.syslog.received()))
        if self.su and self.whole:
            art.put("su-requests", self.su.log())

    def close(self):
        self.stop()
        self.syslog.close()
        if self.scada:
            self.scada.close()
        os.close(self.fifo)
        self.root.remove()


def run_pad(ctx, name, su_args, body, **pad_args):
    """Runs body(pad, art) on a fresh pad; the pad's artefacts are collected
    whatever happened, and a step that failed is written to FAILED."""
    art = Artefacts(ctx, name)
    pad = Pad(ctx, su_args, **pad_args)
    try:
        body(pad, art)
    except ScenarioFailed as e:
        art.put("FAILED", "%s\n--- board output:\n%s\n--- board errors:\n%s" % (e, pad.out(),
                                                                            pad.board.err() if pad.board else ""))
    finally:
        pad.stop()
        pad.collect(art)
        pad.close()


# ---------------------------------------------------------------- the SU of the pad

SU_ADDRESS = 246  # the SU is found at 1 and reports 246: the board's own block is read there
WELL_PAD, WELL = 31, 556
IDENTITY = ((9, 0x0A01), (10, 0x0B02), (14, 0x0C03), (15, 0x0D04), (16, 0x0E05), (17, 0x0F06))


def archive_su(*more, fixed_clock=True):
    """A type-3 SU with 40 records waiting across the end of its ring, 300
    settings registers and a fast archive of 600 registers. The board's first
    copy of them keeps its poller busy for about two seconds after it found the
    SU, the second in which the board process, just started, does not yet read
    what the poller sends: so that what it then reads is the same in every run."""
    args = ["--address", "1,%d" % SU_ADDRESS, "--reg", "1=%d" % SU_ADDRESS, "--type", "3", "--protocol", "1",
            "--speed", "4", "--settings-len", "300", "--record-len", "26", "--capacity", "60", "--records", "40",
            "--ring-start", "40", "--fast-len", "600", "--well-pad", str(WELL_PAD), "--well", str(WELL)]
    for reg, value in IDENTITY:
        args += ["--reg", "%d=%d" % (reg, value)]
    return args + (list(FIXED_SU_CLOCK) if fixed_clock else []) + list(more)


def read_frame(addr, fn, first, count):
    return sealed(bytes([addr, fn]) + be16(first) + be16(count))


def scada_served(pad, timeout_s=40.0, retry_s=0.5):
    """Waits until the board answers on its SCADA line, asking again as a
    master does. It is asked for its own block, which it always answers
    itself, so that no question of this wait reaches the SU."""
    ask = read_frame(SU_ADDRESS, 3, 0xF000, 1)

    def answered():
        pad.scada.drain()
        pad.scada.send(ask)
        reply = pad.scada.receive(first_s=retry_s)
        return len(reply) == 7 and reply[:3] == bytes([SU_ADDRESS, 3, 2]) and sealed(reply[:-2]) == reply
    return eventually(answered, timeout_s)


def polling_protocol_blocks(pad):
    """The poller reads the protocol's register blocks, and has sent the board
    process two more identification polls since: the map it serves is whole."""
    log = pad.su.log()
    at = log.find("| answered 95 bytes: holding registers 544+45")
    return at >= 0 and log.count("identification block", at) >= 2


# ---------------------------------------------------------------- 1. the SCADA script

def archive_read(block, first, count, addr=SU_ADDRESS):
    return sealed(bytes([addr, 52, block, 0]) + be24(first) + be24(count))


class Step(typing.NamedTuple):
    """One request of the SCADA script. byte_gap_s: sent a byte at a time with
    that pause. forwarded: the board passes it to the SU after its answer (or
    without one); the script goes on once the SU has it and whole poll cycles
    have come after it, so that what the next step reads does not depend on
    whether the values of a poll made before the write reached the board's map
    after the write did."""
    what: str
    frame: bytes
    byte_gap_s: float = 0.0
    forwarded: bool = False


def scada_script(record_key):
    """The fixed script of requests the SCADA master sends, one after the
    other, each answered or left unanswered in turn."""
    a = SU_ADDRESS
    s = [
        # Reads across the map.
        ("holding 544+45, the polled window", read_frame(a, 3, 544, 45)),
        ("holding 580+20, past the polled window's end", read_frame(a, 3, 580, 20)),
        ("holding 540+6, before the polled window", read_frame(a, 3, 540, 6)),
        ("holding 1000+4, far outside the polled window", read_frame(a, 3, 1000, 4)),
        ("input 256+30, the polled window", read_frame(a, 4, 256, 30)),
        ("input 280+10, past the polled window's end", read_frame(a, 4, 280, 10)),
        ("input 4096+2", read_frame(a, 4, 4096, 2)),
        ("holding 544+125, the most one read takes", read_frame(a, 3, 544, 125)),
        ("own block F000+16, holding", read_frame(a, 3, 0xF000, 16)),
        ("own block F000+16, input", read_frame(a, 4, 0xF000, 16)),
        ("own block F00C+8, past its end", read_frame(a, 3, 0xF00C, 8)),
        ("device identification", sealed(bytes([a, 0x2B, 0x0E, 0x01, 0x00]))),
        # Writes, forwarded to the SU and to the board's own block.
        Step("write 550 = 0x1234", sealed(bytes([a, 6]) + be16(550) + be16(0x1234)), forwarded=True),
        ("holding 548+4 after the write", read_frame(a, 3, 548, 4)),
        Step("write 560..562", sealed(bytes([a, 16]) + be16(560) + be16(3) + bytes([6]) + be16(0x0A0B)
                                      + be16(0x0C0D) + be16(0x0E0F)), forwarded=True),
        ("holding 558+6 after the write", read_frame(a, 3, 558, 6)),
        Step("write 1000 = 0x4321, not polled", sealed(bytes([a, 6]) + be16(1000) + be16(0x4321)), forwarded=True),
        ("own block write F000 = 0x5A5A", sealed(bytes([a, 6]) + be16(0xF000) + be16(0x5A5A))),
        ("own block write F009, the connection word", sealed(bytes([a, 6]) + be16(0xF009) + be16(0))),
        ("own block F000+16 after the writes", read_frame(a, 3, 0xF000, 16)),
        ("own block write 16 F00E..F011, past its end", sealed(bytes([a, 16]) + be16(0xF00E) + be16(4) + bytes([8])
                                                               + be16(1) + be16(2) + be16(3) + be16(4))),
        Step("write coil 16 on", sealed(bytes([a, 5]) + be16(16) + be16(0xFF00)), forwarded=True),
        # Exceptions.
        ("unknown function 0x41", sealed(bytes([a, 0x41, 0, 0, 0, 1]))),
        ("read coils, not served", read_frame(a, 1, 0, 8)),
        ("holding read of quantity 0", read_frame(a, 3, 544, 0)),
        ("holding read of quantity 126", read_frame(a, 3, 544, 126)),
        ("input read of quantity 300", read_frame(a, 4, 256, 300)),
        ("write 16 of quantity 0", sealed(bytes([a, 16]) + be16(560) + be16(0) + bytes([0]))),
        ("write 16 whose values are missing", sealed(bytes([a, 16]) + be16(560) + be16(4) + bytes([8]) + be16(1))),
        ("holding read at unit 7, not the board's", read_frame(7, 3, 544, 2)),
        Step("write 551 = 0x0BCD broadcast", sealed(bytes([0, 6]) + be16(551) + be16(0x0BCD)), forwarded=True),
        ("holding 550+2 after the broadcast", read_frame(a, 3, 550, 2)),
        # Every archive function: descriptions, search, reads.
    ]
    s += [("archive description of block %d" % b, sealed(bytes([a, 50, b]))) for b in range(5)]
    s += [
        ("archive search, block 2, the 11th record's stamp", sealed(bytes([a, 51, 2]) + bytes(record_key))),
        ("archive search, block 2, a stamp after every record", sealed(bytes([a, 51, 2, 99, 12, 31, 23, 59, 59]))),
        ("archive search, block 3", sealed(bytes([a, 51, 3]) + bytes(record_key))),
        ("archive read, header", archive_read(0, 0, 1)),
        ("archive read, settings 0+10", archive_read(1, 0, 10)),
        ("archive read, settings 270+10 (past what is served)", archive_read(1, 275, 10)),
        ("archive read, records 0+3", archive_read(2, 0, 3)),
        ("archive read, records 37+3", archive_read(2, 37, 3)),
        ("archive read, records 38+5 (past the end)", archive_read(2, 38, 5)),
        ("archive read, records 0+40 (more than a reply holds)", archive_read(2, 0, 40)),
        ("archive read, fast archive 0+2", archive_read(3, 0, 2)),
        ("archive read, block 4", archive_read(4, 0, 1)),
        ("archive read at unit 7, not the board's", archive_read(2, 0, 1, addr=7)),
    ]
    good = read_frame(a, 3, 544, 2)
    bad_crc = bytearray(good)
    bad_crc[-1] ^= 0xFF
    over_long = sealed(bytes([a, 16]) + be16(600) + be16(150) + bytes([44]) + bytes(k & 0xFF for k in range(300)))
    s += [
        # Noise on the line: the board must answer what follows it as if it
        # had never been there.
        ("garbage bytes", bytes([0x55, 0xAA, 0x00, 0xFF, 0x13, 0x37, 0x42, 0x99, 0x01, 0x02, 0x03])),
        ("holding 544+2 after garbage", good),
        ("holding 544+2 with a bad CRC", bytes(bad_crc)),
        ("holding 544+2 after the bad CRC", good),
        Step("holding 544+2 byte by byte", good, byte_gap_s=0.01),
        ("a frame cut after 5 bytes", good[:5]),
        ("holding 544+2 after the cut frame", good),
        ("an over-long write frame of 311 bytes", over_long),
        ("holding 544+2 after the over-long frame", good),
        ("two reads in one burst", good + read_frame(a, 3, 546, 2)),
        ("holding 544+2 at the end", good),
    ]
    return [step if isinstance(step, Step) else Step(*step) for step in s]


def wrapped(data):
    """Hex, 32 bytes a line, so that a difference shows where in a reply it is."""
    return "\n           ".join(hexed(data[i:i + 32]) for i in range(0, len(data), 32))


def polled_after(pad, frame, cycles=2):
    """The SU has the frame, and after it answered the poller's holding-register
    read `cycles` times and one more identification poll: the board process,
    which takes the poller's frames between its other work, has by then taken
    the values of at least one read made after the frame."""
    log = pad.su.log()
    at = log.find(" %s | " % hexed(frame))
    for _ in range(cycles):
        if at < 0:
            return False
        at = log.find("| answered 95 bytes: holding registers 544+45", at + 1)
    return at >= 0 and "identification block" in log[at:]


def run_script(pad, steps):
    """Each request sent once, its reply (or its absence) recorded; a reply
    that comes in after its window is recorded as late at the next step."""
    lines = []
    for step in steps:
        late = pad.scada.drain()
        if late and lines:
            lines[-1] += "\n    late: " + wrapped(late)
        pad.scada.send(step.frame, byte_gap_s=step.byte_gap_s)
        reply = pad.scada.receive()
        lines.append("%s\n    asked: %s\n    reply: %s" % (step.what, hexed(step.frame),
                                                           wrapped(reply) if reply else "(none)"))
        if step.forwarded:
            require(eventually(lambda: polled_after(pad, step.frame), 15), "%s: never reached the SU" % step.what)
    late = pad.scada.receive(first_s=0.5)
    if late:
        lines[-1] += "\n    late: " + wrapped(late)
    return "\n".join(lines) + "\n"


def archive_copied(pad):
    """The first writer run is over: the 40 records, the settings and the fast
    archive are on the board's flash and the SU was told it may forget them."""
    arch = pad.root.app("ARCHIVES/")
    return (os.path.exists(arch + "zrn_arch") and os.path.getsize(arch + "zrn_arch") == 40 * 26 * 4
            and os.path.exists(arch + "fast_arch") and "new records now 0" in pad.su.log())


def su_status_writes(pad):
    """Identification word 2 as the board wrote it into the SU, in order."""
    values = []
    for line in pad.su.log().splitlines():
        if "write identification register 2 = " in line and "| answered" in line:
            values.append(int(line.split("write identification register 2 = ")[1].split(",")[0].split()[0]))
    return values


def settled(pad):
    """Waits until the board has copied the SU's archive, polls it as it
    always will and answers on its SCADA line."""
    require(eventually(lambda: archive_copied(pad), 60), "the board never copied the SU's archive")
    require(eventually(lambda: polling_protocol_blocks(pad), 30), "the board never polled the protocol's blocks")
    require(scada_served(pad), "the board never answered on its SCADA line")


def scenario_pad(ctx, name):
    """1-4: the SCADA script, the SU's request log, logs and output, and an
    export to a stick, on one board run."""
    def body(pad, art):
        pad.start_board()
        settled(pad)
        # The search key of function 51: the six fields of a record's time
        # stamp, each sent as a byte (the year's low byte).
        r = pad.su.records()[10]
        record_key = [int(f, 16) & 0xFF for f in (r[4:8], r[8:10], r[10:12], r[12:16], r[16:18], r[18:20])]
        art.put("scada", run_script(pad, scada_script(record_key)))

        # The export: a stick plugged in and written; the SU told the progress
        # and the end (102), which it takes back after 2 s. The stick is then
        # released and, found again as a new device, mounted again without a
        # second export; pulled out, it is unmounted.
        stick(ctx, pad.root, "plug", "sdb")
        require(eventually(lambda: 102 in su_status_writes(pad), 60), "the export never ended")
        require(eventually(lambda: mounts(pad.root) == (2, 1) and stick(ctx, pad.root, "mounted") == "sdb\n", 15),
                "the stick was not mounted again after its export")
        stick(ctx, pad.root, "pull", "sdb")
        require(eventually(lambda: mounts(pad.root) == (2, 2) and stick(ctx, pad.root, "mounted") == "", 15),
                "the pulled stick was not unmounted")
        require(eventually(lambda: pad.su.status() == 0, 15), "the SU never took its final status back")
        art.put("export", stick_content(pad.root, "sdb"))
    run_pad(ctx, name, archive_su("--end-hold", "2"), body)


def stick(ctx, root, *args):
    """sim/stick.sh on the root; what it printed."""
    return subprocess.run(["/bin/sh", os.path.join(ctx.harness, "stick.sh"), args[0], root.dir] + list(args[1:]),
                          check=True, stdout=subprocess.PIPE).stdout.decode()


def mounts(root):
    """(mounts, unmounts) the stand-ins were asked for."""
    return root.calls("mount").count("\n"), root.calls("umount").count("\n")


def stick_content(root, name):
    """Every file on the stick, with its path and its bytes."""
    base = root.path("usb/" + name)
    parts = []
    for dirpath, dirnames, filenames in os.walk(base, followlinks=True):
        dirnames.sort()
        for f in sorted(filenames):
            p = os.path.join(dirpath, f)
            parts.append("==== %s  %d bytes\n%s\n" % (os.path.relpath(p, base), os.path.getsize(p), read_text(p)))
    return "".join(parts)


# ---------------------------------------------------------------- 5. reboot reasons

def rebooted(pad, timeout_s=60.0):
    """Waits until the reboot stand-in was run."""
    return eventually(lambda: pad.root.calls("reboot") != "", timeout_s)


def device_line(pad):
    return os.path.realpath(pad.root.path("dev/ttyS2"))


def open_files(pid):
    """(target, access mode) of each open descriptor of pid."""
    d = "/proc/%d/fd" % pid
    try:
        names = os.listdir(d)
    except OSError:
        return []
    found = []
    for n in names:
        try:
            target = os.readlink(os.path.join(d, n))
        except OSError:
            continue
        flags = re.search(r"^flags:\s+([0-7]+)", read_text("/proc/%d/fdinfo/%s" % (pid, n)), re.M)
        found.append((target, int(flags.group(1), 8) & os.O_ACCMODE if flags else -1))
    return found


def poller_of(pad, gone=()):
    """The board's live poller, not one of `gone`: its child that writes the
    channel FIFO (a command the board runs holds the read end); 0 when none."""
    channel = pad.root.path("tmp/fifo_chanel")
    for pid in children_of(pad.board.pid):
        if pid not in gone and (channel, os.O_WRONLY) in open_files(pid):
            return pid
    return 0


def stop_on_device_line(pad, pid, timeout_s=15.0):
    """Stops the poller while it holds the device line (and so the port lock)."""
    line = device_line(pad)

    def stopped_there():
        os.kill(pid, signal.SIGSTOP)
        if not eventually(lambda: process_state(pid) == "T", 1.0):
            return False
        if any(target == line for target, _ in open_files(pid)):
            return True
        os.kill(pid, signal.SIGCONT)
        time.sleep(0.007)  # lets it run on to its next transaction
        return False
    return eventually(stopped_there, timeout_s)


def reboot_no_device(pad, art):
    """The SU found, then silent for good: the search after it finds no one
    three times over (about a minute a search)."""
    pad.start_board()
    settled(pad)
    require(pad.su.command("silent"), "the SU did not take 'silent'")
    require(rebooted(pad, 300), "no reboot")


def reboot_no_ram(pad, art):
    """The machine short of memory (a preloaded sysinfo says 1 MB free)."""
    pad.start_board()
    require(rebooted(pad), "no reboot")


def reboot_semaphore(pad, art):
    """The poller stopped while it holds the port lock, the SU silent: a
    SCADA write is acknowledged, and the board process then waits 30 s for
    the lock to forward it."""
    pad.start_board()
    settled(pad)
    require(pad.su.command("silent"), "the SU did not take 'silent'")
    poller = poller_of(pad)
    require(poller > 0, "no poller")
    require(stop_on_device_line(pad, poller), "the poller was never caught on the device line")
    write = sealed(bytes([SU_ADDRESS, 6]) + be16(550) + be16(0x4321))
    pad.scada.send(write)
    art.put("scada", "write 550 = 0x4321\n    asked: %s\n    reply: %s\n" % (hexed(write),
                                                                          hexed(pad.scada.receive()) or "(none)"))
    require(rebooted(pad, 90), "no reboot")


def reboot_master_connection(pad, art):
    """The poller killed four times while it searches for an SU that does not
    answer: the fourth end within ten minutes is one too many."""
    require(pad.su.command("silent"), "the SU did not take 'silent'")
    pad.start_board()
    killed = []
    for death in range(1, 5):
        require(eventually(lambda: poller_of(pad, killed) > 0, 15), "no poller %d" % death)
        require(eventually(lambda: pad.out().count("Archive daemon started...") >= death, 15),
                "poller %d never started its archive process" % death)
        poller = poller_of(pad, killed)
        require(poller > 0, "poller %d went away by itself" % death)
        os.kill(poller, signal.SIGKILL)
        killed.append(poller)
    require(rebooted(pad), "no reboot")


def reboot_scada_line(pad, art):
    """The SCADA line refuses RS-485 mode (a link to /dev/null, not a
    pseudo-terminal): the board cannot open it once the SU is found."""
    os.symlink("/dev/null", pad.root.path("dev/ttyS1"))
    pad.start_board()
    require(rebooted(pad), "no reboot")


def reboot_scada_silent(pad, art):
    """The SCADA master asks once, then falls silent: ten minutes of the
    board's clock later it reboots. Its clock runs 15 times as fast (a minute
    step every 4 s, none near the end of the SU's archive copy after about
    2.5 s), and the SU's with it, so that the two agree."""
    pad.start_board()
    require(scada_served(pad, retry_s=0.2), "the board never answered on its SCADA line")
    require(rebooted(pad, 60), "no reboot")


def reboot_device_line(pad, art):
    """The device line refuses RS-485 mode: the poller's first transaction fails."""
    os.remove(pad.root.path("dev/ttyS2"))
    os.symlink("/dev/null", pad.root.path("dev/ttyS2"))
    pad.start_board()
    require(rebooted(pad), "no reboot")


def low_memory_preload(ctx):
    """low_memory.c built for this run (removed with the run's work files)."""
    lib = os.path.join(ctx.scratch, "low_memory.so")
    if not os.path.exists(lib):
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", lib,
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "low_memory.c")], check=True)
    return lib


def reboot_scenario(body, su_args=archive_su(), low_memory=False, clock_rate=None, scada=True):
    """A pad on which body brings the board to reboot. Its SU's request log and
    the contents of the archive copy are left out: how far the poller got
    before the fault is not the point (the files' sizes are kept). With
    clock_rate, the board's and the SU's clocks run that many times as fast
    from the run's anchor; else they are held."""
    def run(ctx, name):
        pad_args = {"scada": scada}
        if low_memory:
            pad_args["preload"] = low_memory_preload(ctx)
        if clock_rate:
            pad_args["board_clock"] = pad_args["su_clock"] = (ctx.anchor, clock_rate)
        run_pad(ctx, name, su_args, body, whole=False, **pad_args)
    return run


# ---------------------------------------------------------------- 6. the supervisor

# Its watch cycles (200 s of its clock) every 8 s: time enough between two
# for the driver's steps, and for a deletion of a log (a pause of 3 s) inside one.
MONITOR_RATE = 25
BOOT_ID = "9a8b7c6d-1111-4222-8333-444455556666"


def silent_board(path):
    """A board program that runs under its own name and never beats."""
    write_text(path, "#!/bin/bash\nexec -a \"$0\" sleep 1000\n", 0o755)


class Supervised:
    """zrn_monitor of one build in its home directory under a root of its own,
    inside the private PID namespace this scenario runs in, over fake boards."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.root = Root(ctx.harness)
        self.syslog = SyslogSink(self.root.path("dev/log"))
        os.makedirs(self.root.path("proc/sys/kernel/random"))
        write_text(self.root.path("proc/sys/kernel/random/boot_id"), BOOT_ID + "\n")
        self.exe = self.root.install(ctx.program("zrn_monitor"), "zrn_monitor")
        self.monitor = None
        self.others = []

    def clock(self, boot_age_s=None):
        """The fast clock both sides share; with boot_age_s, a boot clock that
        began that many (fast) seconds before now."""
        env = fast_clock_env(self.ctx.harness, self.ctx.anchor, MONITOR_RATE)
        if boot_age_s is not None:
            fast_now = self.ctx.anchor + (time.time() - self.ctx.anchor) * MONITOR_RATE
            env["ZRN_FAST_BOOT"] = "%.3f" % (fast_now - boot_age_s)
        return env

    def start(self, args=(), env=None):
        self.monitor = Started([self.exe] + list(args), self.root.app(), self.root.env(env or self.clock()),
                               self.root.path("monitor.out"), self.root.path("monitor.err"))

    def run_other(self, argv):
        """A process of the test's own, stopped by its group at the end."""
        self.others.append(Started(argv, self.root.app(), self.root.env(), self.root.path("other.out")))
        return self.others[-1]

    def out(self):
        return self.monitor.out() if self.monitor else ""

    def collect(self, art):
        if self.monitor is None:
            return  # a body that started supervisors of its own wrote what they did
        art.put_root(self.root)
        art.put("stdout", self.out())
        art.put("stderr", self.monitor.err() if self.monitor else "")
        art.put("calls", stand_in_calls(self.root, ("reboot", "du", "date", "sync")))
        art.put("restart-log", read_text(self.root.path("etc/ZRN/temp_f_1")))
        art.put("syslog", "".join(d + "\n" for d in self.syslog.received()))
        art.put("files", board_files(self.root)[0])

    def close(self):
        for p in [self.monitor] + self.others:
            if p:
                p.stop()
        self.syslog.close()
        self.root.remove()


def in_pid_namespace():
    return os.environ.get("ZRN_DIFF_PID_NAMESPACE") == "1" and os.getpid() == 1


def monitor_scenario(body):
    """Runs body(sup, art) inside a private PID namespace of its own, so that
    the supervisor can only ever see and stop this scenario's processes."""
    def run(ctx, name):
        if not in_pid_namespace():
            env = dict(os.environ, ZRN_DIFF_PID_NAMESPACE="1")
            r = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable,
                                os.path.abspath(__file__), "--programs", ctx.programs, "--harness", ctx.harness,
                                "--out", ctx.out, "--anchor", str(ctx.anchor), "--only", name], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
            if r.returncode != 0:
                raise ScenarioFailed("the run in a private PID namespace failed: " + r.stdout.decode())
            return
        art = Artefacts(ctx, name)
        sup = Supervised(ctx)
        try:
            body(sup, art)
        except ScenarioFailed as e:
            art.put("FAILED", "%s\n--- supervisor output:\n%s" % (e, sup.out()))
        finally:
            if sup.monitor:
                sup.monitor.stop()
            sup.collect(art)
            sup.close()
    return run


def monitor_start_and_stall(sup, art):
    """A board of an older version runs; the supervisor stops it, starts the
    newest of those installed after its wait, and reboots the board when the
    new one's heartbeat never changes in three watch cycles."""
    running = sup.root.app("zrn_board_1.0.12")
    shutil.copyfile("/bin/sleep", running)
    os.chmod(running, 0o755)
    for v in ("1.2.3", "1.10.0", "1.9.99"):
        silent_board(sup.root.app("zrn_board_" + v))
    old = sup.run_other([running, "1000"])
    require(eventually(lambda: read_text("/proc/%d/cmdline" % old.pid).startswith(running)), "the old board never ran")
    sup.start()
    require(eventually(lambda: sup.root.calls("reboot") != "", 60), "no reboot")
    require(sup.monitor.wait_output("ZRN monitor command:  reboot\n", 5), "no reboot said")


def monitor_held_reboot(sup, art):
    """Three reboots already in this boot's hour: the reboot for a stalled
    heartbeat is held (said once, the board left running) and goes ahead at
    the first watch cycle after the hour of the oldest is over."""
    silent_board(sup.root.app("zrn_board_1.0.0"))
    # The boot began 3100 s ago; its reboots came at 100, 2900 and 3000 s.
    # The first watch cycle comes about 100 s after the start (the start wait
    # and the pause after the start), the third, which decides the hold, about
    # 3600 s into the boot, the fourth about 3800: the hold, until 3700 s,
    # ends half a cycle from either.
    write_text(sup.root.app("reboot_record"),
               "zrn-reboots 1\n%s 100\n%s 2900\n%s 3000\nend 3\n" % (BOOT_ID, BOOT_ID, BOOT_ID))
    sup.start(env=sup.clock(boot_age_s=3100))
    require(eventually(lambda: sup.root.calls("reboot") != "", 60), "no reboot")
    require(sup.monitor.wait_output("ZRN monitor command:  reboot\n", 5), "no reboot said")


def monitor_log_space(sup, art):
    """The board beats at every watch cycle; at the fourth the compressed logs
    over the limit are deleted, oldest first, until du says they fit: here
    one, as du counts 4 MB for each and the limit is 19 MB."""
    silent_board(sup.root.app("zrn_board_1.0.0"))
    logs = sup.root.app("SYS_LOGS")
    os.makedirs(logs)
    for name in ("cs2403.log.gz", "cs2311.log.gz", "cs2402.log.gz", "cs2312.log.gz", "cs2401_1.log.gz"):
        write_text(os.path.join(logs, name), name + "\n")
    os.makedirs(os.path.join(logs, "cs2001.log.gz"))  # a directory: never deleted
    write_text(os.path.join(logs, "cs2404.log"), "the month's log\n")
    # du: 4 MB for every compressed log file left.
    sup.root.add_standin("du", "n=$(find '%s' -maxdepth 1 -type f -name '*.gz' | wc -l)\n"
                               "printf '%%dM\\t%%s\\n' $((n * 4)) \"$2\"" % logs)
    sup.start()
    fifo = sup.root.path("tmp/to_monitor_fifo")
    holder = {}

    def opened():
        try:
            holder["fd"] = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            return True
        except OSError:
            return False
    require(eventually(opened, 30), "the supervisor never read its FIFO")
    try:
        for cycle in range(1, 6):
            os.write(holder["fd"], bytes([0, cycle]))
            require(sup.monitor.wait_output("Watch cycle %d:" % cycle, 60), "no watch cycle %d" % cycle)
    finally:
        os.close(holder["fd"])


def monitor_endings(sup, art):
    """The supervisor ends when there is nothing to run: its output and
    status in each case."""
    cases = [
        ("a named program that is not there", ["zrn_board_9.9.9"], True, False),
        ("a name of 40 characters", ["zrn_board_" + "1" * 30], True, False),
        ("no board program installed", [], False, False),
        ("no board program installed, -d", ["-d"], False, False),
        ("its FIFO cannot be made", [], True, True),
    ]
    lines = []
    for what, args, installed, tmp_blocked in cases:
        case = Supervised(sup.ctx)
        try:
            if installed:
                silent_board(case.root.app("zrn_board_1.0.12"))
                silent_board(case.root.app("zrn_board_" + "1" * 30 + "2"))
            if tmp_blocked:
                shutil.rmtree(case.root.path("tmp"))
                write_text(case.root.path("tmp"), "")
            case.start(args)
            require(eventually(case.monitor.ended, 30), "%s: the supervisor did not end" % what)
            lines.append("%s\n    status %d\n    output: %s\n    restart log: %s\n    system log: %s\n" % (
                what, case.monitor.proc.returncode, case.out().replace("\n", "\n            "),
                read_text(case.root.path("etc/ZRN/temp_f_1")) or "(none)",
                " | ".join(case.syslog.received()) or "(none)"))
            art.put_root(case.root)
        finally:
            case.close()
    art.put("cases", "".join(lines))


# ---------------------------------------------------------------- running

# A few minutes (three searches of 247 addresses), under a minute, the rest.
LONGEST = ("reboot-0-no-device", "pad", "reboot-2-semaphore", "monitor-log-space")

SCENARIOS = {
    "pad": scenario_pad,
    # Each reason of board/base/reboot_policy.h, by its number there.
    "reboot-0-no-device": reboot_scenario(reboot_no_device),
    "reboot-1-no-ram": reboot_scenario(reboot_no_ram, low_memory=True),
    "reboot-2-semaphore": reboot_scenario(reboot_semaphore),
    "reboot-3-master-connection": reboot_scenario(reboot_master_connection),
    "reboot-4-scada-line": reboot_scenario(reboot_scada_line, scada=False),
    "reboot-5-scada-silent": reboot_scenario(reboot_scada_silent, su_args=archive_su(fixed_clock=False),
                                             clock_rate=15),
    "reboot-6-device-line": reboot_scenario(reboot_device_line),
    "monitor-start-and-stall": monitor_scenario(monitor_start_and_stall),
    "monitor-held-reboot": monitor_scenario(monitor_held_reboot),
    "monitor-log-space": monitor_scenario(monitor_log_space),
    "monitor-endings": monitor_scenario(monitor_endings),
}


def run_one(ctx, name):
    if not in_pid_namespace():
        shutil.rmtree(os.path.join(ctx.out, name), ignore_errors=True)
    started = time.monotonic()
    try:
        SCENARIOS[name](ctx, name)
    except Exception:  # a broken scenario is a result, never a pass
        Artefacts(ctx, name).put("FAILED", traceback.format_exc())
    print("%s: %s done in %.0f s" % (os.path.basename(ctx.out), name, time.monotonic() - started), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--programs", required=True)
    p.add_argument("--harness", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--anchor", type=int, required=True)
    p.add_argument("--only", nargs="*", default=None)
    p.add_argument("--jobs", type=int, default=4, help="scenarios run at once, each under its own root")
    args = p.parse_args()
    ctx = Context(args)
    names = args.only if args.only else list(SCENARIOS)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        p.error("no such scenario: " + " ".join(unknown))
    # The longest first, so that the others run beside them.
    names.sort(key=lambda n: n not in LONGEST)
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for f in [pool.submit(run_one, ctx, n) for n in names]:
                f.result()
    finally:
        shutil.rmtree(ctx.scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
