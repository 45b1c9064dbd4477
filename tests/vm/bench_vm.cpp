/*
 * Runs one qemu ARM machine as a child process and drives it from the host over two Unix sockets.
 * start() builds the command line, launches qemu, connects to its QMP monitor, asks there for the
 * pseudo-terminals behind two serial lines, and last waits for the guest's control shell. After
 * that, run() sends shell commands over the control socket, while plug() and pull() change USB
 * sticks through QMP. Each socket has a buffer that keeps bytes read beyond the current answer, so
 * later calls depend on what earlier ones left there. The console is a log file that is read
 * afresh at each look.
 */
#include "bench_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zv {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as waiting for ever.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A file that cannot be opened reads as "", which running() and the console functions rely on.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns -1 while qemu has not yet made its socket, so the callers can simply try again. A path
// must leave room in sun_path for its terminating zero.
int connect_unix(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return -1;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Both of qemu's sockets: a guest that rebooted has closed them, which is a
// failed write here, never a SIGPIPE that ends the test program.
bool write_all(int fd, const std::string& s) {
    // send may take only part of the string, so at moves on by what was accepted.
    size_t at = 0;
    while (at < s.size()) {
        const ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Reads what is there within `ms`; false at the end of the stream or a time-out with nothing.
// A signal to the test (a child's end) interrupts neither.
bool read_some(int fd, std::string& into, int ms) {
    // The poll bounds the wait; the read after it then returns what has arrived, at most 4096
    // bytes, which may be part of a line or several lines. Callers search their buffer for a
    // terminator.
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

// A pseudo-terminal's slave held open and raw, so that qemu's master never
// reads a hang-up and no line discipline touches the bytes.
int hold_slave(const std::string& path) {
    // O_NOCTTY keeps the terminal from becoming the test program's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// The pty path of a chardev in qemu's query-chardev reply.
std::string pty_of(const std::string& reply, const std::string& label) {
    // In the reply, the filename stands before the label within one object, so the search goes
    // backwards from the label. A filename found before the object's opening brace belongs to a
    // neighbour and is refused. With "filename": "pty:/dev/pts/3", "label": "s1", the label s1
    // gives /dev/pts/3.
    const size_t at = reply.find("\"label\": \"" + label + "\"");
    if (at == std::string::npos) return "";
    const size_t start = reply.rfind("\"filename\": \"pty:", at);
    const size_t obj = reply.rfind('{', at);
    if (start == std::string::npos || start < obj) return "";
    const size_t from = start + strlen("\"filename\": \"pty:");
    return reply.substr(from, reply.find('"', from) - from);
}

// Setting -1 makes a second call on the same descriptor do nothing.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

std::string image_dir() {
    const char* d = getenv("ZRN_BENCH_IMAGE");
    return d == nullptr ? "" : d;
}

std::string full_image_dir() {
    const char* d = getenv("ZRN_BENCH_FULL_IMAGE");
    return d == nullptr ? "" : d;
}

BenchVm::BenchVm(std::string work) : work_(std::move(work)) {}

BenchVm::~BenchVm() {
    // The machine is killed and reaped before its sockets and terminals are closed.
    if (running()) power_cut();
    close_fd(qmp_fd_);
    close_fd(control_fd_);
    close_fd(slave1_);
    close_fd(slave2_);
}

bool BenchVm::start(const VmOptions& o, int timeout_ms) {
    const std::string img = o.image.empty() ? image_dir() : o.image;
    if (img.empty()) {
        why_ = "ZRN_BENCH_IMAGE is not set (tests/vm/bench_image.sh makes the image)";
        return false;
    }
    // One deadline covers the whole start: each connecting step gets only the time the earlier
    // ones left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // panic=-1 makes a panicking kernel reboot at once, and -no-reboot turns that into qemu's
    // exit, so a panic ends the process instead of hanging the test.
    std::string words = "console=ttyAMA0 panic=-1";
    if (!o.root_disk.empty()) words += " root=/dev/vda rw";
    for (const auto& w : o.kernel_words) words += " " + w;
    std::vector<std::string> args{
        "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-smp", "2", "-m", std::to_string(o.memory_mb),
        "-accel", "tcg,tb-size=64", "-nic", "none", "-no-reboot", "-display", "none", "-monitor", "none",
        "-kernel", img + "/vmlinuz", "-initrd", img + "/initrd.gz", "-append", words};
    // The root first, so that it is /dev/vda; the home after it.
    const auto disk = [&args](const std::string& id, const std::string& file) {
        // The format is named outright instead of leaving qemu to probe the contents: root.qcow2
        // is opened as qcow2, home.img as raw.
        const bool qcow2 = file.size() > 6 && file.compare(file.size() - 6, 6, ".qcow2") == 0;
        args.insert(args.end(), {"-drive", "if=none,id=" + id + ",format=" + (qcow2 ? "qcow2" : "raw") + ",file=" + file,
                                 "-device", "virtio-blk-pci,drive=" + id});
    };
    if (!o.root_disk.empty()) disk("root", o.root_disk);
    if (!o.home_image.empty()) disk("home", o.home_image);
    // Only the second and third ports of the four-port card lead to the host, as pseudo-terminals
    // s1 and s2; the outer two are null. wait=off lets qemu start without waiting for a client on
    // either socket.
    args.insert(args.end(), {
        "-chardev", "null,id=s0", "-chardev", "pty,id=s1", "-chardev", "pty,id=s2",
        "-chardev", "null,id=s3",
        "-device", "pci-serial-4x,chardev1=s0,chardev2=s1,chardev3=s2,chardev4=s3",
        "-chardev", "socket,id=control,server=on,wait=off,path=" + work_ + "/control.sock",
        "-device", "virtio-serial-pci", "-device", "virtserialport,chardev=control,name=bench.control",
        "-device", "qemu-xhci,id=xhci",
        "-qmp", "unix:" + work_ + "/qmp.sock,server=on,wait=off",
        "-serial", "file:" + work_ + "/console.log"});
    // Removed before the launch, so that wait_console cannot match text left by an earlier machine
    // in the same work directory.
    unlink((work_ + "/console.log").c_str());
    // The machine goes with the test program, even one ended by a signal (a
    // time-out of ctest), instead of running on for good.
    args.insert(args.begin(), {"--pdeathsig", "KILL", "/usr/bin/qemu-system-arm"});
    // setpriv sets the death signal and then becomes qemu by exec, so the process id stays the
    // same and power_cut() hits qemu itself.
    qemu_ = std::make_unique<zt::Process>("/usr/bin/setpriv", args, work_, work_);
    ended_ = false;
    if (!connect_qmp(ms_left(deadline))) return false;
    // The terminal paths are chosen by qemu at run time, which is why QMP must be up before the
    // lines can be held.
    const std::string chardevs = qmp(R"({"execute": "query-chardev"})");
    line1_ = pty_of(chardevs, "s1");
    line2_ = pty_of(chardevs, "s2");
    slave1_ = hold_slave(line1_);
    slave2_ = hold_slave(line2_);
    if (slave1_ < 0 || slave2_ < 0) {
        why_ = "qemu's line terminals cannot be held: " + chardevs;
        return false;
    }
    return connect_control(ms_left(deadline));
}

bool BenchVm::connect_qmp(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while ((qmp_fd_ = connect_unix(work_ + "/qmp.sock")) < 0) {
        // Checking running() as well ends the wait early when qemu has already exited, for
        // instance over a bad argument.
        if (ms_left(deadline) == 0 || !running()) {
            why_ = "qemu's monitor socket did not answer: " + qemu_->err();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The greeting, then capabilities negotiation.
    std::string greeting;
    while (greeting.find('\n') == std::string::npos)
        if (!read_some(qmp_fd_, greeting, ms_left(deadline))) {
            why_ = "no QMP greeting";
            return false;
        }
    // Bytes that came along after the greeting's newline are kept for read_qmp_reply. QMP accepts
    // no other command until qmp_capabilities has succeeded.
    qmp_buffer_ = greeting.substr(greeting.find('\n') + 1);
    if (qmp(R"({"execute": "qmp_capabilities"})").find("\"return\"") == std::string::npos) {
        why_ = "QMP capabilities refused";
        return false;
    }
    return true;
}

bool BenchVm::connect_control(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while ((control_fd_ = connect_unix(work_ + "/control.sock")) < 0) {
        if (ms_left(deadline) == 0 || !running()) {
            why_ = "the control line's socket did not answer";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The guest's shell says when it reads the port; no command goes before.
    while (control_buffer_.find("bench: control ready\n") == std::string::npos) {
        if (ms_left(deadline) == 0 || !running()) {
            why_ = "the guest's control shell did not start; console:\n" + console();
            return false;
        }
        // Slices of at most 500 ms bring the loop back to check running(), and the result is
        // ignored because a quiet slice is normal during boot.
        read_some(control_fd_, control_buffer_, std::min(500, ms_left(deadline)));
    }
    // Start-up text is dropped here so that the first run() does not return it as command output.
    control_buffer_.clear();
    return true;
}

std::string BenchVm::read_qmp_reply(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t nl;
        // Only whole lines are examined; an incomplete one stays in qmp_buffer_ until more
        // arrives. Event lines are discarded.
        while ((nl = qmp_buffer_.find('\n')) != std::string::npos) {
            std::string line = qmp_buffer_.substr(0, nl);
            qmp_buffer_.erase(0, nl + 1);
            // Events come between replies; a reply has a return or an error.
            if (line.find("\"return\"") != std::string::npos || line.find("\"error\"") != std::string::npos)
                return line;
        }
        if (!read_some(qmp_fd_, qmp_buffer_, ms_left(deadline))) return "";
    }
}

std::string BenchVm::qmp(const std::string& json, int timeout_ms) {
    if (qmp_fd_ < 0 || !write_all(qmp_fd_, json + "\n")) return "";
    return read_qmp_reply(timeout_ms);
}

std::string BenchVm::run(const std::string& command, int* status, int timeout_ms) {
    if (status != nullptr) *status = -1;
    if (control_fd_ < 0) return "";
    // The command in a group of its own, so that an exit in it ends only it;
    // its end is the marker with its exit status on a line of their own.
    const std::string marker = "__bench_done_" + std::to_string(++serial_) + "_";
    // If the seventh command is "echo hi; exit 3", the guest answers "hi", then
    // "__bench_done_7_3": the text before the marker is returned and the status is 3. The
    // underscore after the number keeps marker 1 from matching inside marker 12.
    if (!write_all(control_fd_, "(" + command + ") 2>&1; echo " + marker + "$?\n")) return "";
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const size_t at = control_buffer_.find(marker);
        // The newline must be there too, or a status of 127 could be read as 1 when the bytes
        // arrive in pieces.
        const size_t nl = at == std::string::npos ? at : control_buffer_.find('\n', at);
        if (nl != std::string::npos) {
            const std::string digits = control_buffer_.substr(at + marker.size(), nl - at - marker.size());
            std::string out = control_buffer_.substr(0, at);
            control_buffer_.erase(0, nl + 1);
            // What an earlier command that timed out said after all, up to its
            // own end, is not this one's.
            const size_t earlier = out.rfind("__bench_done_");
            // With "late", "__bench_done_6_0" and "hi" on three lines before marker 7, everything
            // through the second line goes and "hi" remains.
            if (earlier != std::string::npos) {
                const size_t end = out.find('\n', earlier);
                out.erase(0, end == std::string::npos ? out.size() : end + 1);
            }
            if (status != nullptr)
                *status = digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos
                              ? -1
                              : atoi(digits.c_str());
            return out;
        }
        // On a time-out the buffer is left as it is and *status stays -1, which tells this "" from
        // a command that printed nothing.
        if (ms_left(deadline) == 0 || !read_some(control_fd_, control_buffer_, ms_left(deadline))) return "";
    }
}

// The drive is added first with if=none, attached to nothing, and the USB device then refers to it
// by id. For the id "stick" the device is called "usb-stick", the name pull() uses.
bool BenchVm::plug(const std::string& id, const std::string& image) {
    const std::string drive = "drive_add 0 if=none,id=" + id + ",format=raw,file=" + image;
    if (qmp(R"({"execute": "human-monitor-command", "arguments": {"command-line": ")" + drive + "\"}}")
            .find("\"error\"") != std::string::npos)
        return false;
    const std::string dev = R"({"execute": "device_add", "arguments": {"driver": "usb-storage", "bus": "xhci.0", )"
                            R"("removable": true, "drive": ")" + id + R"(", "id": "usb-)" + id + "\"}}";
    return qmp(dev).find("\"return\"") != std::string::npos;
}

bool BenchVm::pull(const std::string& id) {
    // device_del only asks for the removal, which completes later, so its reply is not taken as
    // the end.
    if (qmp(R"({"execute": "device_del", "arguments": {"id": "usb-)" + id + "\"}}").find("\"return\"") ==
        std::string::npos)
        return false;
    // Gone once qemu no longer lists it among the USB devices.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (ms_left(deadline) > 0) {
        if (qmp(R"({"execute": "human-monitor-command", "arguments": {"command-line": "info usb"}})")
                .find("usb-" + id) == std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string BenchVm::console() const { return slurp(work_ + "/console.log"); }

// Taken before an action and passed to wait_console as from, this limits the search to what the
// console prints afterwards.
size_t BenchVm::console_size() const { return console().size(); }

bool BenchVm::wait_console(const std::string& text, int timeout_ms, size_t from) const {
    return zt::eventually(
        [&] {
            const std::string c = console();
            return c.size() > from && c.find(text, from) != std::string::npos;
        },
        timeout_ms);
}

void BenchVm::power_cut() {
    if (qemu_ && !ended_) {
        // SIGKILL gives neither qemu nor the guest a chance to shut down in order. Waiting then
        // reaps the child, and ended_ prevents a later kill on a process id that may have been
        // reused.
        kill(qemu_->pid(), SIGKILL);
        qemu_->wait_exit(10000);
        ended_ = true;
    }
}

int BenchVm::wait_end(int timeout_ms) {
    if (!qemu_) return -1;
    const int status = qemu_->wait_exit(timeout_ms);
    // Only a status of zero or more marks the machine as ended; otherwise running() and
    // power_cut() still deal with the process.
    if (status >= 0) ended_ = true;
    return status;
}

bool BenchVm::running() const {
    if (!qemu_ || ended_) return false;
    // The process is a child of this one: alive until reaped, a zombie once ended.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", qemu_->pid());
    const std::string stat = slurp(path);
    // In "1234 (qemu-system-arm) S 1" the state letter is two past the closing parenthesis. The
    // last one is sought because the name may itself contain parentheses or spaces. A vanished
    // process gives an empty text and counts as not running.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

pid_t BenchVm::pid() const { return qemu_ ? qemu_->pid() : -1; }

}  // namespace zv
