// The one seam between the programs and the machine: fixed paths, external
// commands, named semaphores, serial-mode refusals, and the clock and sleeps.
// On the board (ZRN_ROOT unset) everything is passed straight through; under a
// simulation root the same binaries run against stand-ins and never touch the host.
#pragma once

#include <sys/sysinfo.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace plat {

// Reads ZRN_ROOT; the programs call it once at start, tests whenever they
// switch roots. False after printing why the root is unusable.
bool init();
bool simulated();
const std::string& root();

// A fixed board path ("/dev/ttyS2", "/tmp/settings", ...) as this run must use it.
std::string path(std::string_view board_path);

// A named-semaphore name that no other simulation root shares.
std::string sem_name(std::string_view board_name);

// The clock and sleep seam. Everything that waits or reads the time goes
// through here, so tests can run minutes of behaviour in milliseconds.
struct Clock {
    time_t (*now)();
    void (*sleep_us)(long us);
};
void set_clock(const Clock& clock);
// Whether a test's clock stands in for the real one: a wait that blocks in
// the kernel on real time then only looks, and lets the test's clock run.
bool clock_replaced();
void reset_clock();
time_t now();
// Seconds on a clock nobody sets, for limits that a date set by SCADA must
// neither cut short nor stretch; under a test's clock, that clock.
time_t monotonic_now();
// Seconds since this boot of the machine (CLOCK_BOOTTIME: it counts suspend
// too and no date set moves it); under a test's clock, that clock.
long long boot_seconds();
// The kernel's id of this boot ($ZRN_ROOT/proc/... under a simulation root);
// empty when it cannot be read.
std::string boot_id();
void sleep_us(long us);
inline void sleep_ms(long ms) { sleep_us(ms * 1000L); }
inline void sleep_s(long s) { sleep_us(s * 1000000L); }

// The system-information call, for the free-memory watch. Under a simulation
// root that lays out proc/meminfo, its MemFree line is the free memory
// (freeram in kB, mem_unit 1024: the figure the kernel's own call reports).
// An emulated 32-bit program cannot be given it otherwise: qemu-user hands on
// the host's byte count cut to 32 bits, a figure at random on a large host.
int sysinfo(struct sysinfo* info);
// MemFree from a meminfo text, in kB; -1 when it has none.
long long meminfo_free_kb(const char* text);

// External commands, always as argument vectors (argv[0] is the command name,
// the vector ends with nullptr). Under a simulation root $ZRN_ROOT/bin is searched
// first, and the commands that act on the machine run only from there.
// stdout_fd >= 0 becomes the command's standard output.
// spawn returns the child's pid, or -1 when nothing was started.
pid_t spawn(const char* const argv[], int stdout_fd = -1);
// run waits for the command: its exit status, or -1 when it was not run or died.
int run(const char* const argv[], int stdout_fd = -1);

// fopen for the programs' own files on flash, with fopen's modes ("r", "w",
// "a", "a+", "r+"): never through a symlink, and only a regular file, so that
// a FIFO, a device or a link planted at the path can neither hold the program
// up nor lead it to another file. nullptr with errno set otherwise.
FILE* fopen_regular(const char* path, const char* mode);
// The same rule for a bare descriptor, with open's flags (O_NOFOLLOW and
// O_CLOEXEC are added): -1 with errno set when the path is no regular file.
int open_regular(const char* path, int flags);

// The directory's entries on flash: after a rename or link in it, so that a
// power cut keeps the new name. False (errno set) when that is not known: a
// caller that acknowledges what the name holds must not.
bool sync_dir(const char* dir);

// The system log: one datagram per line to /dev/log (under a simulation root
// $ZRN_ROOT/dev/log), facility daemon, tagged with the name set once at
// start and the sender's pid. Nothing is sent, and nothing waits, when no log
// daemon listens there; so the lines on standard output and in SYS_LOGS stay
// the record that never depends on it.
void set_syslog_name(const char* name);
// Lines less urgent than `priority` (LOG_ERR, LOG_NOTICE, LOG_INFO; a larger
// number is less urgent) are not sent. LOG_NOTICE until set.
void set_syslog_level(int priority);
int syslog_level();
void syslog_line(int priority, const char* text);

// The service manager's notification socket ($NOTIFY_SOCKET, a path or an
// abstract name beginning with '@'): sends `state` ("READY=1", "WATCHDOG=1").
// Does nothing when the program was not started that way.
void notify(const char* state);

// A serial line that refuses RS-485 mode is still usable when it is a
// pseudo-terminal under a simulation root; anything else fails as on the board.
bool rs485_refusal_accepted(int fd, int err);

}  // namespace plat
