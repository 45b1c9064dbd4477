"""Holds what two builds produced in a differential run side by side:

    compare.py OUT_A OUT_B [SCENARIO...]

For every scenario it prints "same" or the first differences of each artefact
that differs (a unified diff of the normalised texts, trimmed), and exits 0
only when every scenario is the same on both sides. A scenario that is missing
on a side, that could not complete (FAILED) on either side, or that produced
nothing at all on either side is a failure too: an empty comparison never passes.

What is normalised is listed in NORMALISED below and in the header of
tools/differential_run.sh; everything else is compared byte for byte.
"""

import difflib
import os
import re
import sys

from scenarios import SCENARIOS

NORMALISED = """\
  - the side's simulation roots (temporary directories) -> <ROOT>
  - a time as the board's logs and the restart log write it, Www Mmm dd hh:mm:ss yyyy -> <TIME>
  - a system log line's stamp, <PRI>Mmm dd hh:mm:ss -> <PRI><TIME>, and its [pid] -> [<PID>]
  - the supervisor's kill lines, kill <pid> and kill -9 <pid> -> <PID>
  - the seconds a held reboot has left, "reboots in N s" -> "reboots in <S> s"
  - the longest silence of the poller the board has counted, in empty reads of its channel
    FIFO (a measure of time): "..._counter_max = N" and "MB master connection error max = N" -> <N>
  - the simulated SU's request log: each line's milliseconds since the SU started are dropped,
    and so is every answered identification poll or register read (functions 21, 3 and 4) that
    repeats a line already seen: how often the poll cycle ran in a scenario measures how long
    the scenario took, not what the board asked"""

MAX_DIFF_LINES = 40

TIME = re.compile(r"\b(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d "
                  r"[0-2]\d:[0-5]\d:[0-6]\d \d{4}\b")
SYSLOG_HEAD = re.compile(r"<(\d+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d [0-2]\d:[0-5]\d:[0-6]\d "
                         r"([^\[\s]+)\[\d+\]: ")
KILL = re.compile(r"\bkill (-9 )?\d+\b")
HOLD_LEFT = re.compile(r"\breboots in -?\d+ s\b")
LONGEST_SILENCE = re.compile(r"\b(modbus_master_absent_connection_counter_max = |MB master connection error max = )\d+")
SU_STAMP = re.compile(r"^\d+\.\d (?=[0-9A-F]{2} )", re.M)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except OSError:
        return None


def poll_cycle_line(line):
    """An answered identification poll or register read (functions 21, 3
    and 4): what the poller asks over and over."""
    request, sep, outcome = line.partition(" | ")
    fields = request.split()
    return bool(sep) and outcome.startswith("answered") and len(fields) > 1 and fields[1] in ("15", "03", "04")


def normalise_su_log(text):
    text = SU_STAMP.sub("", text)
    seen, kept = set(), []
    for line in text.split("\n"):
        if poll_cycle_line(line):
            if line in seen:
                continue
            seen.add(line)
        kept.append(line)
    return "\n".join(kept)


def normalise(text, side_dir, artefact):
    for root in (read(os.path.join(side_dir, "ROOT")) or "").split():
        text = text.replace(root, "<ROOT>")
    text = TIME.sub("<TIME>", text)
    text = SYSLOG_HEAD.sub(r"<\1><TIME> \3[<PID>]: ", text)
    text = KILL.sub(lambda m: "kill " + (m.group(1) or "") + "<PID>", text)
    text = HOLD_LEFT.sub("reboots in <S> s", text)
    text = LONGEST_SILENCE.sub(r"\1<N>", text)
    if artefact == "su-requests":
        text = normalise_su_log(text)
    return text


def shown(line):
    """A diff line with its control characters visible."""
    return "".join(c if c == "\t" or " " <= c < "\x7f" or c >= "\xa0" else "\\x%02x" % ord(c) for c in line)


def artefacts(side_dir):
    if not os.path.isdir(side_dir):
        return set()
    return {n for n in os.listdir(side_dir) if n != "ROOT"}


def compare_scenario(name, dir_a, dir_b):
    """Lines to print for the scenario, and whether it is the same."""
    names_a, names_b = artefacts(dir_a), artefacts(dir_b)
    if not names_a or not names_b:
        sides = " and ".join(side for side, names in (("A", names_a), ("B", names_b)) if not names)
        return ["%s: NO OUTPUT on side %s" % (name, sides)], False
    problems = []
    for side, d in (("A", dir_a), ("B", dir_b)):
        failed = read(os.path.join(d, "FAILED"))
        if failed is not None:
            problems.append("%s: FAILED on side %s: %s" % (name, side, "\n    ".join(failed.strip().split("\n")[-12:])))
    content = [sum(len(read(os.path.join(d, n)) or "") for n in names) for d, names in ((dir_a, names_a),
                                                                                       (dir_b, names_b))]
    for side, size in zip("AB", content):
        if size == 0:
            problems.append("%s: NO OUTPUT on side %s (every artefact empty)" % (name, side))
    diffs = []
    for artefact in sorted((names_a | names_b) - {"FAILED"}):
        a, b = read(os.path.join(dir_a, artefact)), read(os.path.join(dir_b, artefact))
        if a is None or b is None:
            diffs.append("  %s: only on side %s" % (artefact, "A" if b is None else "B"))
            continue
        na, nb = normalise(a, dir_a, artefact), normalise(b, dir_b, artefact)
        if na == nb:
            continue
        lines = list(difflib.unified_diff(na.split("\n"), nb.split("\n"), "A/%s/%s" % (name, artefact),
                                          "B/%s/%s" % (name, artefact), n=2, lineterm=""))
        more = len(lines) - MAX_DIFF_LINES
        diffs.append("  %s differs:" % artefact)
        diffs += ["    " + shown(l[:200]) for l in lines[:MAX_DIFF_LINES]]
        if more > 0:
            diffs.append("    ... %d more diff lines" % more)
    if not problems and not diffs:
        return ["%s: same" % name], True
    head = "%s: DIFFERENT" % name if diffs else None
    return problems + ([head] if head else []) + diffs, False


def main():
    if len(sys.argv) < 3:
        sys.stderr.write("usage: compare.py OUT_A OUT_B [SCENARIO...]\n")
        return 2
    out_a, out_b = sys.argv[1], sys.argv[2]
    # Every scenario asked for (all the driver knows unless named), and
    # whatever else a side left: one that no side ran is reported, not passed over.
    expected = sys.argv[3:] or list(SCENARIOS)
    found = set(os.listdir(out_a) if os.path.isdir(out_a) else []) | set(os.listdir(out_b) if os.path.isdir(out_b)
                                                                          else [])
    scenarios = expected + sorted(found - set(expected))
    all_same = True
    for name in scenarios:
        lines, same = compare_scenario(name, os.path.join(out_a, name), os.path.join(out_b, name))
        print("\n".join(lines), flush=True)
        all_same = all_same and same
    print("normalised before comparing:\n" + NORMALISED)
    print("every scenario the same" if all_same else "NOT the same")
    return 0 if all_same else 1


if __name__ == "__main__":
    sys.exit(main())
