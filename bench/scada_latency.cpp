// Time from the last byte of a SCADA request to the first byte of the reply,
// for a held 125-register read: the board's SCADA link against a minimal
// libmodbus RTU slave serving the same registers, on the same rig (a
// pseudo-terminal per slave, requests sent in turn), in one run. Beside them,
// the re-open of the SCADA line that the board makes between accepting a
// request and replying, timed on its own on a third pseudo-terminal: after
// the same rest as each request gets, which is how the board meets it, and
// once more straight after, which is all a loop of re-opens ever sees.
//
//   scada_latency [requests]     prints the table and whether the board stays
//                                within libmodbus's time plus the re-open
//                                plus a tenth of libmodbus's time (status 0
//                                met, 1 not met or nothing measured, 2 usage)
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "board_online.h"
#include "common/platform.h"
#include "jobs/board/board_process.h"
#include "jobs/board/dispatcher.h"
#include "jobs/board/scada_link.h"
#include "jobs/board/write_queue.h"
#include "rtu/reception.h"
#include "sim_frame.h"
#include "sim_pty.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint8_t SU = 7;
constexpr int START = 0x220;
constexpr int COUNT = 125;
constexpr size_t REPLY_LEN = 3 + 2 * COUNT + 2;
// Rest after each measurement. The board pauses 30 ms after a reply and
// reopens its line, so every slave, and the re-open alone, gets the same
// quiet time before its next turn.
constexpr useconds_t REST_US = 60000;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// A simulation root, its dev directory ready for the SCADA line.
std::string make_root(const std::string& base, const char* name) {
    const std::string root = base + "/" + name;
    std::filesystem::create_directories(root + "/dev");
    return root;
}

uint16_t value(int i) { return static_cast<uint16_t>(0x4000 + i * 3); }

// The board's state for serving the read, as after a completed SU search.
void board_process(BoardProcess& board, const std::string& root) {
    setenv("ZRN_ROOT", root.c_str(), 1);
    plat::init();
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(1);
    zt::board_sees_su_online(board, SU);
    for (int i = 0; i < COUNT; ++i) board.pools.Holding_Regs_Pull[i] = value(i);
    reopen_slave_port(board);
}

[[noreturn]] void run_board(const std::string& root) {
    BoardProcess board;
    board_process(board, root);
    for (;;) modbus_slave_job(board);
}

// The board's own re-open, timed each time a byte arrives on its line: first
// as the board makes it, woken from a read of the line after a rest, then once
// more straight after; both times go back on `out`. Only the first is what a
// request pays: after the rest the kernel's tty paths are cold and the short
// sleep inside wakes an idle processor, which a loop of re-opens never sees.
[[noreturn]] void run_reopen(const std::string& root, int out) {
    BoardProcess board;
    board_process(board, root);
    for (;;) {
        uint8_t byte = 0;
        const ssize_t n = read(board.serial_port_slave, &byte, 1);
        if (n < 0) _exit(1);
        if (n == 0) continue;  // the line's read timeout
        std::array<double, 2> us{};
        for (double& u : us) {
            const auto t0 = Clock::now();
            reopen_slave_port(board);
            u = us_since(t0);
        }
        if (write(out, us.data(), sizeof us) != static_cast<ssize_t>(sizeof us)) _exit(1);
    }
}

[[noreturn]] void run_libmodbus(const std::string& dev) {
    modbus_t* ctx = modbus_new_rtu(dev.c_str(), 19200, 'N', 8, 1);
    modbus_set_slave(ctx, SU);
    modbus_connect(ctx);
    modbus_mapping_t* map = modbus_mapping_new_start_address(0, 0, 0, 0, START, COUNT, 0, 0);
    for (int i = 0; i < COUNT; ++i) map->tab_registers[i] = value(i);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        const int n = modbus_receive(ctx, query);
        if (n > 0) modbus_reply(ctx, query, n, map);
    }
}

// Microseconds from the request's last byte to the reply's first; -1 when no
// complete reply came within half a second.
double one_request(int master, const std::vector<uint8_t>& req) {
    tcflush(master, TCIOFLUSH);
    if (write(master, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return -1;
    const auto sent = Clock::now();
    Clock::time_point first{};
    size_t got = 0;
    uint8_t buf[512];
    const auto deadline = sent + std::chrono::milliseconds(500);
    while (got < REPLY_LEN && Clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) continue;
        if (got == 0) first = Clock::now();
        got += static_cast<size_t>(n);
    }
    if (got < REPLY_LEN) return -1;
    return std::chrono::duration<double, std::micro>(first - sent).count();
}

struct Row {
    const char* name;
    std::vector<double> us;
    int lost = 0;
    double median = 0, p99 = 0;

    void add(double v) {
        if (v < 0)
            ++lost;
        else
            us.push_back(v);
    }
    void finish() {
        if (us.empty()) return;
        std::sort(us.begin(), us.end());
        median = us[us.size() / 2];
        p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
};

// The board may take longer than libmodbus by the re-open it has to make
// plus a tenth of libmodbus's own time.
bool within(double board, double lib, double reopen, const char* what) {
    const double allowed = lib + reopen + lib / 10;
    const bool met = board <= allowed;
    printf("%-6s board %.0f <= libmodbus %.0f + re-open %.0f + 10%% %.0f = %.0f: %s\n", what, board, lib, reopen,
           lib / 10, allowed, met ? "met" : "NOT met");
    return met;
}

constexpr const char* USAGE =
    "usage: scada_latency [requests]\n"
    "  times REQUESTS held 125-register reads (default 300) against the board's SCADA link and a\n"
    "  libmodbus slave; status 0 when the board is within the target, 1 when not or when nothing\n"
    "  was measured, 2 for a wrong argument\n";

// The number of requests asked for; 0 for help, -1 for anything else.
int requests_asked(int argc, char** argv) {
    if (argc == 1) return 300;
    if (argc != 2) return -1;
    const std::string a = argv[1];
    if (a == "--help" || a == "-h") return 0;
    char* end = nullptr;
    const long n = std::strtol(a.c_str(), &end, 10);
    return !a.empty() && *end == '\0' && n >= 1 && n <= 1000000 ? static_cast<int>(n) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = requests_asked(argc, argv);
    if (n <= 0) {
        fputs(USAGE, n == 0 ? stdout : stderr);
        return n == 0 ? 0 : 2;
    }
    char tmpl[] = "/tmp/zrn-latency.XXXXXX";
    const std::string base = mkdtemp(tmpl);
    const std::string board_root = make_root(base, "board"), reopen_root = make_root(base, "reopen");
    const zsim::Pty board(board_root + "/dev/ttyS1"), lib, line(reopen_root + "/dev/ttyS1");

    const pid_t board_pid = fork();
    if (board_pid == 0) run_board(board_root);
    const pid_t lib_pid = fork();
    if (lib_pid == 0) run_libmodbus(lib.slave_name());
    int back[2];  // the re-open's times; made here so only that child holds its write end
    if (pipe(back) != 0) return 1;
    const pid_t reopen_pid = fork();
    if (reopen_pid == 0) run_reopen(reopen_root, back[1]);
    close(back[1]);
    usleep(500000);

    const auto req = zsim::with_crc({SU, 3, START >> 8, START & 0xFF, 0, COUNT});
    Row l{"libmodbus slave", {}}, b{"zrn_board", {}}, rested{"re-open alone", {}}, again{"re-open, back to back", {}};
    for (int i = 0; i < n; ++i) {
        b.add(one_request(board.master(), req));
        usleep(REST_US);
        l.add(one_request(lib.master(), req));
        usleep(REST_US);
        std::array<double, 2> us{-1, -1};
        if (write(line.master(), "x", 1) != 1 || read(back[0], us.data(), sizeof us) != static_cast<ssize_t>(sizeof us))
            us = {-1, -1};
        rested.add(us[0]);
        again.add(us[1]);
        usleep(REST_US);
    }
    kill(board_pid, SIGKILL);
    kill(lib_pid, SIGKILL);
    kill(reopen_pid, SIGKILL);
    for (pid_t pid : {board_pid, lib_pid, reopen_pid}) waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(base);

    printf("held 125-register read, %d requests to each slave: microseconds from the last request byte\n"
           "to the first reply byte; the board's re-open of its SCADA line alone, %d times after the\n"
           "same rest as each request, and %d times back to back (for reference only)\n",
           n, n, n);
    printf("%-22s %8s %8s %6s\n", "", "median", "p99", "lost");
    for (Row* r : {&l, &b, &rested, &again}) {
        r->finish();
        printf("%-22s %8.0f %8.0f %6d\n", r->name, r->median, r->p99, r->lost);
    }
    // A verdict needs times to judge: a slave or the re-open that never
    // answered leaves nothing to compare.
    for (const Row* r : {&l, &b, &rested}) {
        if (r->us.empty()) {
            printf("no verdict: nothing measured for the %s\n", r->name);
            return 1;
        }
    }
    const bool med = within(b.median, l.median, rested.median, "median");
    const bool p99 = within(b.p99, l.p99, rested.p99, "p99");
    printf("target %s\n", med && p99 ? "met" : "NOT met");
    return med && p99 ? 0 : 1;
}
