// A crash of the board program read where it happened: on the board's own
// kernel, which alone writes a core with the mappings a debugger needs (a core
// of qemu-arm's user mode lacks them). The board program dumps core into its
// working directory, the home, as the kernel's own core_pattern ("core") puts
// it on a board without a core collector; the core is read off the home disk
// and given to gdb with the board package, its -dbgsym package and the C and
// C++ run-time libraries unpacked into a root, as on the office machine.
//
// The packages come from ZRN_BENCH_DEBS (the directory holding the armhf
// zrn01-board and zrn01-board-dbgsym packages the image was made from) and
// the run-time libraries from the bench's assets cache, ZRN_BENCH_ASSETS (the
// CACHE of bench_image.sh).
#include <dirent.h>

#include <regex>

#include "bench_pad.h"

namespace {

using zv::BenchPad;

constexpr const char* PROGRAM = "/usr/lib/zrn01/zrn_board_1.0.12";

std::string env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The one file of `dir` whose name starts with `prefix` and ends in "_armhf.deb".
std::string package(const std::string& dir, const std::string& prefix) {
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(prefix, 0) == 0 && name.size() > 10 && name.compare(name.size() - 10, 10, "_armhf.deb") == 0)
                found = found.empty() ? dir + "/" + name : "two: " + found + " " + name;
        }
        closedir(d);
    }
    return found;
}

class CoreDump : public BenchPad {
protected:
    std::string guest(const std::string& command, int* status = nullptr) {
        return trimmed(vm_->run(command, status));
    }
    // The board process itself: the zrn_board the supervisor started, whose
    // parent is init once the supervisor's intermediate child has gone (its
    // poller and archive processes are its children).
    std::string board_pid() {
        return guest(std::string("for p in /proc/[0-9]*; do [ \"$(readlink $p/exe)\" = ") + PROGRAM +
                     " ] && grep -q '^PPid:[[:space:]]*1$' $p/status && echo ${p#/proc/}; done");
    }
    // The board package, its debug symbols and the run-time libraries
    // unpacked into `root`, as on the office machine; false when one is missing.
    bool office_root(const std::string& root) {
        const std::string debs = env("ZRN_BENCH_DEBS"), assets = env("ZRN_BENCH_ASSETS");
        const std::string runtime = assets + "/" + trimmed(zt::read_file(assets + "/current")) + "/debs";
        const std::vector<std::string> want{package(debs, "zrn01-board_"), package(debs, "zrn01-board-dbgsym_"),
                                            package(runtime, "libc6_"), package(runtime, "libstdc++6_"),
                                            package(runtime, "libgcc-s1_")};
        for (const std::string& deb : want) {
            if (deb.empty() || deb.rfind("two: ", 0) == 0) {
                ADD_FAILURE() << "a package is missing or ambiguous in " << debs << " or " << runtime << ": " << deb;
                return false;
            }
            if (zv::run_program({"dpkg-deb", "-x", deb, root}) != 0) {
                ADD_FAILURE() << "dpkg-deb -x " << deb;
                return false;
            }
        }
        return true;
    }
};

TEST_F(CoreDump, BoardCoreFromTheRealKernelReadWithTheDebugSymbols) {
    ASSERT_FALSE(env("ZRN_BENCH_DEBS").empty()) << "ZRN_BENCH_DEBS names the directory of the armhf packages";
    ASSERT_FALSE(env("ZRN_BENCH_ASSETS").empty()) << "ZRN_BENCH_ASSETS names the assets cache of bench_image.sh";
    const std::string root = root_.path("office");
    ASSERT_TRUE(office_root(root));

    // The board started from the control shell, with core dumps allowed: the
    // limit init leaves its children (0) is the supervisor's and the board's
    // unless raised before the supervisor starts.
    ASSERT_NO_FATAL_FAILURE(boot(zv::bench_su(), {"zrn.board=0"}));
    EXPECT_EQ(guest("cat /proc/sys/kernel/core_pattern"), "core") << "the kernel's own pattern, no collector";
    int status = -1;
    guest("ulimit -c unlimited && /etc/init.d/zrn-monitor start", &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(vm_->wait_console("SU 5 found: type 3", 90000)) << su_log();

    std::string pid;
    ASSERT_TRUE(zt::eventually([&] { return !(pid = board_pid()).empty(); }, 30000)) << guest("ps");
    ASSERT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << "one board process: " << pid;
    EXPECT_NE(guest("grep 'Max core file size' /proc/" + pid + "/limits").find("unlimited"), std::string::npos);

    // SIGABRT, not SIGQUIT: the init script starts the supervisor as a
    // background job of a shell without job control, which leaves it and the
    // board ignoring SIGQUIT (and SIGINT). The core is complete once init has
    // reaped the process, which the kernel lets happen only after the dump.
    const std::string ignored = guest("grep SigIgn /proc/" + pid + "/status");
    guest("kill -ABRT " + pid, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(zt::eventually([&] { return guest("[ -d /proc/" + pid + " ] || echo gone") == "gone"; }, 60000))
        << ignored;
    const std::string size = guest("stat -c %s /var/lib/zrn01/core");
    ASSERT_FALSE(size.empty() || size.find_first_not_of("0123456789") != std::string::npos) << size;
    printf("core: %s bytes\n", size.c_str());

    // The core written out, then the power cut, as a board's crash ends on
    // the bench; the journal the cut leaves is replayed before the disk is read.
    guest("sync", &status);
    ASSERT_EQ(status, 0);
    vm_->power_cut();
    std::string fsck;
    ASSERT_LE(zv::check_home_image(home_, &fsck), 1) << fsck;

    bool found = false;
    const std::string core = zv::home_file(home_, "/core", &found);
    ASSERT_TRUE(found);
    ASSERT_EQ(std::to_string(core.size()), size) << "the whole core off the disk";
    const std::string core_path = root_.path("core");
    zt::write_file(core_path, core);

    std::string bt;
    zv::run_program({"gdb-multiarch", "-batch", "-nx", "-iex", "set sysroot " + root, "-iex",
                     "set debug-file-directory " + root + "/usr/lib/debug", "-ex", "bt", root + PROGRAM, core_path},
                    &bt);
    printf("--- gdb's backtrace\n%s", bt.c_str());
    EXPECT_NE(bt.find("Core was generated by `/var/lib/zrn01/zrn_board_1.0.12'"), std::string::npos) << bt;
    EXPECT_NE(bt.find("Program terminated with signal SIGABRT"), std::string::npos) << bt;
    // Each board frame named with its source file and line: the build ids of
    // the program and the debug file matched. The stack unwound down to main.
    static const std::regex board_frame(R"(#[0-9]+ .* at \./(board|common)/[A-Za-z0-9_/]+\.(cpp|h):[0-9]+)");
    EXPECT_TRUE(std::regex_search(bt, board_frame)) << bt;
    EXPECT_TRUE(std::regex_search(bt, std::regex(R"(#[0-9]+ .*main \(.*\) at \./board/zrn_board\.cpp:[0-9]+)"))) << bt;
    // A frame no symbol names is one in the C library's own internals (its
    // debug symbols are another package), never one of the board's.
    static const std::regex unnamed(R"(#[0-9]+ +0x[0-9a-f]+ in \?\? \(\)(.*))");
    for (std::sregex_iterator it(bt.begin(), bt.end(), unnamed), end; it != end; ++it)
        EXPECT_TRUE(std::regex_search((*it)[1].str(), std::regex(R"(^ from .*/lib/arm-linux-gnueabihf/lib)")))
            << (*it)[0];
}

}  // namespace
