// zrn_monitor's log upkeep against a du that misbehaves in ways a bounded
// wait must still survive: one that never answers, one that never stops
// talking, and one the kernel collects at once, whose pid another process
// then takes. The real program under a simulation root, inside a private PID
// namespace, with stand-ins for reboot and du and a faster wall clock so that
// watch cycles pass in seconds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "monitor_rig.h"
#include "pid_namespace.h"
#include "process.h"
#include "sim_root.h"
#include "well_pad.h"

namespace {

using namespace zm;

TEST(MonitorLogs, HungDuDoesNotStopTheWatch) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    root.add_standin("reboot");
    // A du that never answers, as on a flash that has stopped responding.
    root.add_standin("du", 0, "exec sleep 1000");
    const std::string app = root.app();
    copy_program("/bin/sleep", app + "zrn_board_1.0.0");
    zt::Process monitor(root.install("zrn_monitor"), {}, app, root.dir(), zt::fast_clock(kRate));
    // Nothing beats: cycle 3 reboots, cycle 4 asks du, cycle 6 must reboot again.
    ASSERT_TRUE(zt::eventually([&] { return root.calls("reboot").size() == 1; }, 20000)) << monitor.out();
    EXPECT_TRUE(zt::eventually([&] { return root.calls("reboot").size() >= 2; }, 80000))
        << "the watch stopped at du: " << monitor.out();
}

TEST(MonitorLogs, DuThatNeverStopsTalkingDoesNotStopTheWatch) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    root.add_standin("reboot");
    // A du walking a flash that answers each directory slowly but never
    // fails: a line every 50 ms, for ever. Its output never pauses long
    // enough for an idle wait to run out.
    root.add_standin("du", 0, "while :; do echo '4.0K\tSYS_LOGS/d'; sleep 0.05; done");
    const std::string app = root.app();
    copy_program("/bin/sleep", app + "zrn_board_1.0.0");
    zt::Process monitor(root.install("zrn_monitor"), {}, app, root.dir(), zt::fast_clock(kRate));
    // Nothing beats: cycle 3 reboots, cycle 4 asks du, and within du's 30 s
    // and three more cycles the board must be rebooted again.
    ASSERT_TRUE(zt::eventually([&] { return root.calls("reboot").size() == 1; }, 20000)) << monitor.out();
    ASSERT_TRUE(zt::eventually([&] { return !root.calls("du").empty(); }, 20000)) << monitor.out();
    EXPECT_TRUE(zt::eventually([&] { return root.calls("reboot").size() >= 2; }, 60000))
        << "the watch stopped at a du that kept writing: " << monitor.out();
}

// Started with SIGCHLD ignored (as some service starters leave it, and as an
// ignored signal stays across exec), the supervisor's du is collected by the
// kernel the moment it ends. Its pid is then free, and whatever takes it is
// not the supervisor's to stop.
TEST(MonitorLogs, DuCollectedByTheKernelDoesNotCostAnotherProcessItsLife) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    root.add_standin("reboot");
    const std::string verdict = root.path("victim_status");
    // du answers and ends at once, while a process it leaves behind holds
    // its output open until the pid du had belongs to a new, unrelated
    // process (clone3 with a chosen pid, inside this test's PID namespace).
    const std::string script = root.path("du_then_neighbour.py");
    zt::write_file(script, R"PY(import ctypes, os, signal, sys, time
verdict = sys.argv[1]
du_pid = os.getpid()
print("1.0K\t" + sys.argv[2], flush=True)
if os.fork() != 0:
    os._exit(0)
while os.path.exists("/proc/%d" % du_pid):
    time.sleep(0.01)
class CloneArgs(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint64) for n in ("flags", "pidfd", "child_tid", "parent_tid", "exit_signal",
                                                "stack", "stack_size", "tls", "set_tid", "set_tid_size", "cgroup")]
tid = (ctypes.c_int * 1)(du_pid)
args = CloneArgs(exit_signal=int(signal.SIGCHLD), set_tid=ctypes.addressof(tid), set_tid_size=1)
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
pid = libc.syscall(435, ctypes.byref(args), ctypes.sizeof(args))
null = os.open("/dev/null", os.O_WRONLY)
if pid == 0:
    os.dup2(null, 1)
    time.sleep(5)
    os._exit(0)
if pid < 0:
    with open(verdict, "a") as f:
        f.write("no neighbour: errno %d\n" % ctypes.get_errno())
    os._exit(1)
os.dup2(null, 1)
_, status = os.waitpid(pid, 0)
with open(verdict, "a") as f:
    f.write("signal %d\n" % os.WTERMSIG(status) if os.WIFSIGNALED(status) else "exit %d\n" % os.WEXITSTATUS(status))
)PY");
    root.add_standin("du", 0, "exec /usr/bin/python3 '" + script + "' '" + verdict + "' \"$2\"");
    const std::string app = root.app();
    copy_program("/bin/sleep", app + "zrn_board_1.0.0");
    zt::Process monitor("/usr/bin/env", {"--ignore-signal=CHLD", root.install("zrn_monitor")}, app, root.dir(),
                        zt::fast_clock(kRate));
    ASSERT_TRUE(zt::eventually([&] { return zt::read_file(verdict).find('\n') != std::string::npos; }, 60000))
        << monitor.out();
    const std::string first = zt::read_file(verdict).substr(0, zt::read_file(verdict).find('\n'));
    EXPECT_EQ(first, "exit 0") << "the process that took du's pid: " << monitor.out();
}

}  // namespace
