#include "base/ipc.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/board_message.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "common/platform.h"

sem_t* sem = nullptr;
sem_t* sem2 = nullptr;
key_t ipckey = -1;
int32_t mq_id = -1;

namespace {
// How long one look at a closed gate blocks: the limit is judged between
// looks, on the clock a test may stand in for.
constexpr long GATE_SLICE_NS = 200000000L;
}  // namespace

bool sem_take_within(sem_t* s, int limit_s, const LockWait& wait) {
    if (s == nullptr) return true;
    if (sem_trywait(s) == 0) return true;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= limit_s) return false;
        timespec until{now.tv_sec + 1, now.tv_nsec};
        if (sem_clockwait(s, CLOCK_MONOTONIC, &until) == 0) return true;
        if (errno != ETIMEDOUT && errno != EINTR) return false;
        if (wait.tick != nullptr) wait.tick(wait.ctx);
    }
}

void port_lock(const LockWait& wait) {
    if (!sem_take_within(sem, LOCK_LIMIT_S, wait)) reboot_board(REBOOT_SEMAPHORE);
}

void port_unlock() {
    if (sem != nullptr) sem_post(sem);
}

void gate_close(const LockWait& wait) {
    if (!sem_take_within(sem2, LOCK_LIMIT_S, wait)) reboot_board(REBOOT_SEMAPHORE);
}

void gate_open() {
    if (sem2 != nullptr) sem_post(sem2);
}

void sem_control(GateWait& gate) {
    if (sem2 == nullptr) return;
    // The poller never holds the gate, it only waits for it: taken, it is
    // given straight back. The wait blocks on the kernel's monotonic clock,
    // so the poll follows the forwarded write at once, and a date set on the
    // board (to the SU's clock, by hours or by years) neither ends the
    // 180 s early nor makes them endless.
    if (sem_trywait(sem2) == 0) {
        sem_post(sem2);
        return;
    }
    gate.sem_time_start = plat::monotonic_now();
    for (;;) {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += GATE_SLICE_NS;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        const bool open = plat::clock_replaced() ? sem_trywait(sem2) == 0 : sem_clockwait(sem2, CLOCK_MONOTONIC, &until) == 0;
        if (open) {
            sem_post(sem2);
            return;
        }
        gate.sem_time_end = plat::monotonic_now();
        if (gate.sem_time_end - gate.sem_time_start > GATE_LIMIT_S) reboot_board(REBOOT_SEMAPHORE);
    }
}

sem_t* open_private_semaphore(const char* board_name) {
    const std::string name = plat::sem_name(board_name);
    // A name left by a run that died before removing it would hand over that
    // run's count: start from a fresh one.
    sem_unlink(name.c_str());
    sem_t* s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (s == SEM_FAILED) {
        perror("sem_open");
        return nullptr;
    }
    return s;
}

void release_semaphore_name(const char* board_name, sem_t* s) {
    sem_unlink(plat::sem_name(board_name).c_str());
    sem_post(s);
}

namespace {

bool own_fifo(const struct stat& st) { return S_ISFIFO(st.st_mode) && st.st_uid == geteuid(); }

}  // namespace

bool make_private_fifo(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (own_fifo(st)) {
            if ((st.st_mode & 0777) != 0600) chmod(path.c_str(), 0600);
            return true;
        }
        unlink(path.c_str());
    }
    return mkfifo(path.c_str(), 0600) == 0;
}

int open_private_fifo(const std::string& path, int flags) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !own_fifo(st)) return -1;
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !own_fifo(opened) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
        close(fd);
        return -1;
    }
    return fd;
}

void make_key_file(const std::string& path) {
    struct stat st {};
    int fd = -1;
    if (lstat(path.c_str(), &st) == 0) {
        // The same file keeps the same key across starts, so the queue of an
        // earlier run is found again rather than left behind.
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid())
            fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        else
            unlink(path.c_str());
    }
    if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    fchmod(fd, 0600);
    close(fd);
}

int create_board_queue(key_t key) {
    if (key == -1) return -1;
    int q = msgget(key, IPC_CREAT | 0600);
    if (q < 0) return -1;
    msqid_ds ds{};
    if (msgctl(q, IPC_STAT, &ds) != 0) return -1;
    if (ds.msg_perm.uid == geteuid() && (ds.msg_perm.mode & 0777) == 0600) return q;
    // Someone else's queue, or one any process may write to: not the board's.
    if (msgctl(q, IPC_RMID, nullptr) != 0) return -1;
    return msgget(key, IPC_CREAT | IPC_EXCL | 0600);
}

int receive_board_queue(int& queue, key_t key, void* msg, size_t text_size) {
    const ssize_t n = msgrcv(queue, msg, text_size, 0, IPC_NOWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == E2BIG) {
        // Taken off the queue with no text kept: what the buffer holds (the
        // last settings received) stays, and no cut text is ever served.
        struct {
            long mtype;
            char mtext[1];
        } head{};
        if (msgrcv(queue, &head, 0, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
            printf("Board message too long, dropped\n");
            if (LogFd != nullptr) {
                fprintf(LogFd, "Board message too long, dropped %s", time_text(plat::now()));
                fflush(LogFd);
            }
        }
        return -1;
    }
    if (errno == EINVAL || errno == EIDRM) queue = msgget(key, 0);
    return -1;
}


key_t board_queue_key() { return ftok(plat::path(KEY_FILE_PATH).c_str(), QUEUE_KEY_ID); }
