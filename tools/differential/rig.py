"""The pieces a differential run is built from: a simulation root with its
stand-ins, the simulated SU on its device line, the board program, the SCADA
line held by the driver, the system log socket, and Modbus RTU framing.

Everything here runs the programs of one build; the scenarios run the same
steps against two builds. Nothing here decides what is compared.
"""

import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import tty

# Wait steps of every condition a scenario waits for.
POLL_S = 0.02


def eventually(pred, timeout_s=15.0):
    """Waits until pred() holds; False when it still does not after timeout_s."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(POLL_S)
    return bool(pred())


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except OSError:
        return ""


def write_text(path, text, mode=None):
    with open(path, "w", encoding="latin-1") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


# ---------------------------------------------------------------- Modbus RTU

def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def sealed(body):
    """The frame with its CRC, low byte first."""
    body = bytes(body)
    c = crc16(body)
    return body + bytes([c & 0xFF, c >> 8])


def be16(v):
    return bytes([(v >> 8) & 0xFF, v & 0xFF])


def be24(v):
    return bytes([(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF])


def hexed(data):
    return " ".join("%02X" % b for b in data)


# ---------------------------------------------------------------- processes

class Started:
    """A program this driver started, in a process group of its own; stopped
    by that group's id, and only by it."""

    def __init__(self, argv, cwd, env, out_path, err_path=None):
        self.out_path = out_path
        self.err_path = err_path or out_path
        out = open(out_path, "wb")
        err = out if err_path is None else open(err_path, "wb")
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                     start_new_session=True, close_fds=True)
        out.close()
        if err is not out:
            err.close()

    @property
    def pid(self):
        return self.proc.pid

    def out(self):
        return read_text(self.out_path)

    def err(self):
        return read_text(self.err_path)

    def wait_output(self, text, timeout_s=15.0):
        return eventually(lambda: text in self.out(), timeout_s)

    def ended(self):
        return self.proc.poll() is not None

    def stop(self):
        """SIGTERM to its group, SIGKILL to what is left of it after a while."""
        if self.proc.poll() is None or self._group_alive():
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            if not eventually(lambda: self.proc.poll() is not None and not self._group_alive(), 3.0):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass

    def _group_alive(self):
        try:
            os.killpg(self.proc.pid, 0)
            return True
        except ProcessLookupError:
            return False


def process_state(pid):
    """The state letter of /proc/<pid>/stat, '' when there is no such process."""
    text = read_text("/proc/%d/stat" % pid)
    close = text.rfind(")")
    return text[close + 2] if close >= 0 and close + 2 < len(text) else ""


def children_of(parent):
    """The live children of parent."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        text = read_text("/proc/%s/stat" % name)
        close = text.rfind(")")
        if close < 0:
            continue
        fields = text[close + 2:].split()
        if len(fields) > 1 and fields[0] not in ("Z", "X") and int(fields[1]) == parent:
            found.append(int(name))
    return found


# ---------------------------------------------------------------- the root

class Root:
    """A throw-away simulation root: the directories the programs expect, a
    GPIO tree with the LED line (PA9, gpio9), stand-ins that record their
    arguments for the commands that act on the machine (and for sync, so that
    no run syncs this machine), and the USB stick stand-ins of stick.sh."""

    STANDINS = ("date", "reboot", "sync")

    def __init__(self, harness_bin):
        self.dir = tempfile.mkdtemp(prefix="zrn-diff.", dir="/tmp")
        self.harness_bin = harness_bin
        for d in ("dev", "bin", "sys/class/gpio/gpiochip0", "sys/class/gpio/gpio9", "mnt/tmp", "tmp", "app",
                  "calls", "proc/sys/fs", "etc/ZRN", "usb"):
            os.makedirs(self.path(d), exist_ok=True)
        os.symlink("/proc/meminfo", self.path("proc/meminfo"))
        write_text(self.path("sys/class/gpio/gpiochip0/label"), "A\n")
        for f in ("sys/class/gpio/export", "sys/class/gpio/gpio9/direction", "sys/class/gpio/gpio9/value"):
            write_text(self.path(f), "")
        for name in self.STANDINS:
            self.add_standin(name)
        subprocess.run(["/bin/sh", os.path.join(harness_bin, "stick.sh"), "install", self.dir], check=True)

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def app(self, rel=""):
        return os.path.join(self.dir, "app", rel)

    def add_standin(self, name, extra="", status=0):
        """bin/<name>: appends its arguments as a line to calls/<name>, runs
        the shell text `extra`, exits with `status`."""
        write_text(self.path("bin/" + name),
                   "#!/bin/sh\necho \"$*\" >> '%s'\n%s\nexit %d\n" % (self.path("calls/" + name), extra, status),
                   0o755)

    def calls(self, name):
        return read_text(self.path("calls/" + name))

    def install(self, program_file, name):
        """The program file copied into app/ under `name`; its path."""
        dst = self.app(name)
        shutil.copyfile(program_file, dst)
        os.chmod(dst, 0o755)
        return dst

    def env(self, extra=None):
        e = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "ZRN_ROOT": self.dir, "TZ": "UTC",
             "LANG": "C", "LC_ALL": "C"}
        e.update(extra or {})
        return e

    def remove(self):
        remove_board_queue(self.path("tmp/settings"))
        shutil.rmtree(self.dir, ignore_errors=True)


def remove_board_queue(key_file):
    """The board's message queue outlives it; its key is ftok(key_file, 42)."""
    try:
        st = os.stat(key_file)
    except OSError:
        return
    key = (42 << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)
    subprocess.run(["ipcrm", "-Q", "0x%08x" % key], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fast_clock_env(harness_bin, anchor, rate):
    """The environment that runs a program's wall clock `rate` times as fast
    from the epoch second `anchor` on (libzrn_fastclock.so)."""
    return {"LD_PRELOAD": os.path.join(harness_bin, "libzrn_fastclock.so"),
            "ZRN_FAST_CLOCK": "%d %g" % (anchor, rate)}


# ---------------------------------------------------------------- lines

class ScadaLine:
    """The board's SCADA line as a pseudo-terminal whose far end the driver
    holds; the slave stays open too, so that the board may close and reopen
    its end as often as it likes."""

    def __init__(self, link):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        os.symlink(os.ttyname(self.slave), link)

    def drain(self):
        got = b""
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
        return got

    def send(self, data, byte_gap_s=0.0):
        if byte_gap_s <= 0:
            os.write(self.master, data)
            return
        for b in data:
            os.write(self.master, bytes([b]))
            time.sleep(byte_gap_s)

    def receive(self, first_s=1.5, quiet_s=0.1):
        """What comes back: bytes until the line has been quiet for quiet_s
        after the first one; empty when nothing came within first_s."""
        got = b""
        wait = first_s
        while True:
            ready = select.select([self.master], [], [], wait)[0]
            if not ready:
                return got
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return got
            got += chunk
            wait = quiet_s

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class SyslogSink:
    """The system log socket under the root ($ZRN_ROOT/dev/log): every
    datagram the programs sent, in order."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setblocking(False)
        self.got = []

    def received(self):
        while True:
            try:
                self.got.append(self.sock.recv(65536).decode("latin-1"))
            except BlockingIOError:
                return self.got

    def wait_for(self, text, timeout_s=15.0):
        return eventually(lambda: any(text in d for d in self.received()), timeout_s)

    def close(self):
        self.received()
        self.sock.close()


class SimSu:
    """The simulated SU on the root's device line; its request log, control
    FIFO and archive files are in ROOT/su."""

    def __init__(self, root, args, env_extra=None):
        self.root = root
        self.dir = root.path("su")
        self.proc = Started([os.path.join(root.harness_bin, "zrn_su_sim")] + list(args) + ["--quiet"], root.dir,
                            root.env(env_extra), root.path("su.out"))
        if not self.proc.wait_output("SU ready"):
            raise RuntimeError("the simulated SU did not start: " + self.proc.out())

    def log(self):
        return read_text(os.path.join(self.dir, "requests.log"))

    def status(self):
        """Identification word 2 as the board last left it."""
        text = read_text(os.path.join(self.dir, "status")).strip()
        return int(text) if text else -1

    def records(self):
        return [line for line in read_text(os.path.join(self.dir, "records.txt")).splitlines() if line]

    def command(self, line):
        """Sends one control command and waits until the SU has taken it."""
        fd = os.open(os.path.join(self.dir, "control"), os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)
        return eventually(lambda: ("# " + line + "\n") in self.log())

    def stop(self):
        self.proc.stop()
