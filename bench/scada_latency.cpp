// Time from the last byte of a SCADA request to the first byte of the reply,
// for a held 125-register read: the board's SCADA link against a minimal
// libmodbus RTU slave serving the same registers, on the same rig (a
// pseudo-terminal per slave, requests sent alternately), in one run.
//
//   scada_latency [requests]     prints medians, 99th percentiles and their ratio
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "main.h"
#include "modbus_slave.h"
#include "platform.h"
#include "registers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint8_t SU = 7;
constexpr int START = 0x220;
constexpr int COUNT = 125;
constexpr size_t REPLY_LEN = 3 + 2 * COUNT + 2;

struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
};

Pty open_pty() {
    Pty p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(p.master);
    unlockpt(p.master);
    p.name = ptsname(p.master);
    p.slave = open(p.name.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(p.slave, &t);
    cfmakeraw(&t);
    tcsetattr(p.slave, TCSANOW, &t);
    return p;
}

uint16_t value(int i) { return static_cast<uint16_t>(0x4000 + i * 3); }

[[noreturn]] void run_board(const std::string& root) {
    setenv("ZRN_ROOT", root.c_str(), 1);
    plat::init();
    freopen("/dev/null", "w", stdout);
    init_regs();
    data_rate_set();
    DataRegs[DW_CONNECTION] = 1;
    DataRegs[DW_SU_ADDRESS] = SU;
    DataRegs[DW_SU_TYPE] = 2;
    DataRegs[DW_PROTOCOL] = 0;
    DataRegs[DW_SCADA_SPEED] = 4;
    for (int i = 0; i < COUNT; ++i) Holding_Regs_Pull[i] = value(i);
    setup_complete = 1;
    reopen_slave_port();
    for (;;) modbus_slave_job();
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

std::vector<uint8_t> request() {
    std::vector<uint8_t> r{SU, 3, START >> 8, START & 0xFF, 0, COUNT};
    uint16_t crc = 0xFFFF;
    for (uint8_t b : r) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    r.push_back(crc & 0xFF);
    r.push_back(crc >> 8);
    return r;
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

struct Stats {
    double median, p99;
    int lost;
};

Stats stats(std::vector<double> v, int lost) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {0, 0, lost};
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], lost};
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 300;
    char tmpl[] = "/tmp/zrn-latency.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/dev");
    std::filesystem::create_directories(root + "/tmp");
    Pty board = open_pty();
    Pty lib = open_pty();
    std::filesystem::create_symlink(board.name, root + "/dev/ttyS1");

    const pid_t board_pid = fork();
    if (board_pid == 0) run_board(root);
    const pid_t lib_pid = fork();
    if (lib_pid == 0) run_libmodbus(lib.name);
    usleep(500000);

    const auto req = request();
    std::vector<double> board_us, lib_us;
    int board_lost = 0, lib_lost = 0;
    for (int i = 0; i < n; ++i) {
        // The board pauses 30 ms after a reply and reopens its line; give
        // both slaves the same rest between requests.
        const double b = one_request(board.master, req);
        usleep(60000);
        const double l = one_request(lib.master, req);
        usleep(60000);
        if (b < 0) ++board_lost; else board_us.push_back(b);
        if (l < 0) ++lib_lost; else lib_us.push_back(l);
    }
    kill(board_pid, SIGKILL);
    kill(lib_pid, SIGKILL);
    waitpid(board_pid, nullptr, 0);
    waitpid(lib_pid, nullptr, 0);
    std::filesystem::remove_all(root);

    const Stats sb = stats(board_us, board_lost), sl = stats(lib_us, lib_lost);
    printf("held 125-register read, %d requests each, microseconds from last request byte to first reply byte\n", n);
    printf("%-10s %10s %10s %6s\n", "slave", "median", "p99", "lost");
    printf("%-10s %10.0f %10.0f %6d\n", "zrn_board", sb.median, sb.p99, sb.lost);
    printf("%-10s %10.0f %10.0f %6d\n", "libmodbus", sl.median, sl.p99, sl.lost);
    if (sl.median > 0 && sl.p99 > 0)
        printf("ratio board/libmodbus: median %.2f, p99 %.2f\n", sb.median / sl.median, sb.p99 / sl.p99);
    return 0;
}
