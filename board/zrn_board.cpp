// zrn_board: start-up, then the board process's endless loop. The poller
// is forked from here; everything else the loop does lives in its jobs.
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "jobs/board/board_process.h"
#include "base/clock_setting.h"
#include "base/event_log.h"
#include "base/ipc.h"
#include "base/params_file.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "base/register_map.h"
#include "base/serial_line.h"
#include "base/status_led.h"
#include "common/cli.h"
#include "common/config_file.h"
#include "common/gpio.h"
#include "common/home.h"
#include "common/platform.h"
#include "jobs/board/archive_reader.h"
#include "jobs/board/channel_reader.h"
#include "jobs/board/housekeeping.h"
#include "jobs/board/poller_watch.h"
#include "jobs/board/scada_link.h"
#include "jobs/poller/poller.h"

namespace {

constexpr const char* userpin = "PA9";
constexpr int FILE_MAX = 500000;

// A start-up that cannot make what the three processes share ends here. Not
// with status 0: a failed start must look failed to whoever started it.
constexpr int START_FAILED = 1;

int start_failed(const char* why) {
    plat::syslog_line(LOG_ERR, why);
    home.clear();
    return START_FAILED;
}

// Makes the FIFO unless this user's own is there; false when it could not be.
bool make_fifo(const std::string& path) {
    if (make_private_fifo(path)) return true;
    printf("Error while FIFO creating\n");
    plat::syslog_line(LOG_ERR, "Error while FIFO creating");
    fflush(stdout);
    return false;
}

void raise_file_limits() {
    const std::string file_max = plat::path("/proc/sys/fs/file-max");
    const int fd = open(file_max.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        char text[16];
        const int n = snprintf(text, sizeof text, "%d\n", FILE_MAX);
        [[maybe_unused]] ssize_t w = write(fd, text, static_cast<size_t>(n));
        close(fd);
    }
    plat::sleep_s(1);
    // A shell's "ulimit" would only have changed that shell; this raises the
    // limit of the board's own processes, which is what the step is for.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        rlim_t want = FILE_MAX;
        if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
        if (want > lim.rlim_cur) {
            lim.rlim_cur = want;
            setrlimit(RLIMIT_NOFILE, &lim);
        }
    }
    plat::sleep_s(1);
}

// Before the SCADA line is open the loop has nothing to pace it; waiting for
// the channel FIFO keeps it from spinning a core until the SU is found.
void idle_until_channel_data(BoardProcess& board) {
    if (board.from_master_fifo < 0) {
        plat::sleep_ms(10);
        return;
    }
    pollfd p{board.from_master_fifo, POLLIN, 0};
    // With the poller gone the FIFO reports a hang-up at once: wait anyway.
    if (poll(&p, 1, 10) > 0 && !(p.revents & POLLIN)) plat::sleep_ms(10);
}

// While a reboot of the board process is held, it keeps the SCADA link
// served from the map and the map fed; housekeeping, whose limits asked for
// the reboot, waits for it.
void held_pass(BoardProcess& board) {
    watch_poller(board);
    receive_board_message(board);
    modbus_slave_job(board);
    led_show_hold();
    master_connection_job(board);
    modbus_slave_job(board);
    led_show_hold();
    if (board.setup_complete == 0) idle_until_channel_data(board);
}

// One pass of the board process's loop.
void main_loop_pass(BoardProcess& board) {
    watch_poller(board);
    receive_board_message(board);
    modbus_slave_job(board);
    master_connection_job(board);
    watch_poller_silence(board);
    modbus_slave_job(board);
    server_job(board);
    if (board.setup_complete == 0) idle_until_channel_data(board);
}

constexpr cli::About ABOUT{
    "zrn_board", "[-d] | --check-config",
    "The ZRN-01 board controller: polls the SU on the device line and answers the\n"
    "SCADA master on the SCADA line. Started by zrn_monitor.\n"
    "  -d              diagnostic lines on standard output\n"
    "  --check-config  read /etc/zrn01/zrn01.conf, say what the board would use, and\n"
    "                  exit 0 when the file has no problem (or is absent), else 1\n"
    "  --help          this text\n"
    "  --version       the program's version\n"};

bool asks_check_config(int argc, char** argv) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i)
        if (strcmp(argv[i], "--check-config") == 0) return true;
    return false;
}

// What a board would run with, key by key, and every problem of the file.
// Reads the file and nothing else: no directory, semaphore, FIFO or log.
int check_config() {
    const conf::Loaded l = conf::load();
    if (!l.present) printf("%s: not there; every key has its built-in value\n", l.file.c_str());
    for (size_t k = 0; k < conf::KEY_COUNT; ++k) {
        const auto key = static_cast<conf::Key>(k);
        const std::string value = conf::value_text(l.config, key);
        if (l.config.from_file(key))
            printf("%s = %s (%s line %d)\n", conf::key_name(key), value.c_str(), l.file.c_str(), l.config.from_line[k]);
        else
            printf("%s = %s (built in)\n", conf::key_name(key), value.c_str());
    }
    fflush(stdout);
    for (const conf::Problem& p : l.problems) fprintf(stderr, "%s\n", conf::problem_text(l, p).c_str());
    return l.problems.empty() ? 0 : 1;
}

// The configuration file, before anything is forked: every process of the
// board inherits what it says.
void take_configuration() {
    const conf::Loaded l = conf::load();
    conf::report_problems(l);
    plat::set_syslog_level(l.config.log_level);
    set_serial_lines(l.config);
}

}  // namespace

int main(int argc, char** argv) {
    // Asked about itself, the board answers before it touches anything.
    const cli::Ask ask = cli::probe(argc, argv, {"-d", "--check-config"});
    if (ask != cli::Ask::Run) return cli::answer(ask, ABOUT);
    BoardProcess board;
    if (!plat::init()) return 1;
    if (asks_check_config(argc, argv)) return check_config();
    plat::set_syslog_name("zrn_board");
    take_configuration();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A FIFO whose reader has gone must fail the write, not end the process.
    signal(SIGPIPE, SIG_IGN);
    board_process_pid = getpid();
    led_yield_to_held_child();

    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const int n = home_path(program);
    home = n > 0 ? std::string(program, static_cast<size_t>(n) + 1) : std::string();

    led_line_set(autoopredelalkaNpinporta(userpin));

    sem = open_private_semaphore(PORT_LOCK_NAME);
    if (sem == nullptr) return start_failed("sem_open failed: the board does not start");
    sem2 = open_private_semaphore(WRITE_GATE_NAME);
    if (sem2 == nullptr) return start_failed("sem_open failed: the board does not start");
    release_semaphore_name(PORT_LOCK_NAME, sem);
    release_semaphore_name(WRITE_GATE_NAME, sem2);

    for (const char* dir : {"SYS_LOGS", "SETTINGS", "PROTOKOLS", "ARCHIVES"}) mkdir((home + dir).c_str(), 0777);

    const std::string key_file = plat::path(KEY_FILE_PATH);
    make_key_file(key_file);

    if (argc == 2 && strcmp(argv[1], "-d") == 0) work_mode |= 1;

    if (GetZRN01ParamsConfFile(board.time_type) == 0) {
        printf("read conf file successed\n");
    } else {
        printf("read conf file errored\n");
        board.time_type = 0;
    }

    const std::string monitor_fifo = plat::path(MONITOR_FIFO_PATH);
    if (!make_fifo(monitor_fifo)) return start_failed("the board does not start");
    board.to_monitor_fifo = open_private_fifo(monitor_fifo, O_WRONLY | O_NONBLOCK);

    const std::string channel_fifo = plat::path(CHANNEL_FIFO_PATH);
    if (!make_fifo(channel_fifo)) return start_failed("the board does not start");
    board.from_master_fifo = open_private_fifo(channel_fifo, O_RDONLY | O_NONBLOCK);

    const time_t t = plat::now();
    tm local{};
    localtime_r(&t, &local);
    printf("year = %d\n", local.tm_year + 1900);
    // A refusal of the date file waits for the log, which is not open yet.
    std::string date_refusal;
    if (local.tm_year + 1900 > 2000) {
        board.incorrect_time_flag = 0;
    } else {
        board.incorrect_time_flag = 1;
        set_time_and_date_approximately(date_refusal);
    }

    LogFd = CreatLogFile_YM(board.incorrect_time_flag == 0, board.log_file_process_pid);
    if (LogFd == nullptr) {
        perror("Error opening file");
        EXIT(1);
    }
    if (diagnostics()) printf("LogFile opened\n");
    write_start_line(t);
    if (!date_refusal.empty()) fprintf(LogFd, "%s", date_refusal.c_str());

    if (board.incorrect_time_flag == 0) start_head_print();

    board.setup_complete = 0;
    clear_pools(board.pools);

    raise_file_limits();

    led_pin_init();
    init_regs();
    data_rate_set();

    fflush(stdout);
    fflush(LogFd);
    ModbusDaemonStart(board);
    // A held reboot goes on serving the SCADA link from the map.
    set_reboot_hold_tick([](void* b) { held_pass(*static_cast<BoardProcess*>(b)); }, &board);

    plat::sleep_s(1);

    ipckey = board_queue_key();
    mq_id = msgget(ipckey, 0);

    board.mymsg.mtype = 1;
    memset(board.mymsg.mtext, 0, sizeof board.mymsg.mtext);

    for (;;) main_loop_pass(board);
}
