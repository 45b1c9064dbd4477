#include "base/serial_line.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ipc.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "common/platform.h"
#include "rtu/reception.h"
#include "rtu/reply_match.h"

namespace {

struct Speed {
    speed_t code;
    int baud;
};
constexpr std::array<Speed, 7> SPEEDS = {{{B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600},
                                          {B19200, 19200}, {B57600, 57600}, {B115200, 115200}}};

int baud_of(speed_t code) {
    for (const Speed& s : SPEEDS)
        if (s.code == code) return s.baud;
    return 0;
}

}  // namespace

speed_t speed_from_index(int speed_index, speed_t fallback) {
    if (speed_index < 0 || speed_index >= static_cast<int>(SPEEDS.size())) return fallback;
    return SPEEDS[static_cast<size_t>(speed_index)].code;
}

void apply_line_settings(termios& tio, speed_t speed) {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tio.c_oflag &= ~OPOST;
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    // With these two values a read returns as soon as bytes are there, or 0 after 0.2 s of
    // silence, so it cannot hang on a mute line.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 2;
}

void configure_line(int fd, speed_t speed) {
    termios tio{};
    tcgetattr(fd, &tio);
    apply_line_settings(tio, speed);
    tcsetattr(fd, TCSANOW, &tio);
}

namespace {

// What a line's last open came to, as far as the system log was told.
enum class LineState { Unknown, Open, OpenFailed, Refused };

struct SerialLine {
    const char* name;  // as the system log names it
    std::string path;  // the board's path; plat::path gives this run's
    conf::Direction direction;
    // Set by the file: obeyed as on the board, even on a pseudo-terminal.
    bool direction_named;
    // What this process last said of the line (a forked process starts
    // afresh): each change once, never each transaction.
    pid_t said_by = 0;
    LineState said = LineState::Unknown;
    int said_err = 0;
    speed_t said_speed = 0;
    pid_t refusal_said_by = 0;
};

SerialLine g_device_line{"device line", DEVICE_LINE_PATH, conf::Direction::Rs485, false};
SerialLine g_scada_line{"SCADA line", SCADA_LINE_PATH, conf::Direction::Rs485, false};

std::string refusal_text(const std::string& dev, int err) {
    return dev + " refuses RS-485 mode: " + strerror(err);
}

// rs485-if-supported: the refusal is said once per process and line, and
// the line is used as it is.
void say_refusal_taken(SerialLine& line, const std::string& dev, int err) {
    if (line.refusal_said_by == getpid()) return;
    line.refusal_said_by = getpid();
    const std::string text = "The " + std::string(line.name) + " " + refusal_text(dev, err) + "; used without it";
    fprintf(stderr, "%s\n", text.c_str());
    plat::syslog_line(LOG_WARNING, text.c_str());
}

// Puts the driver into RS-485 mode so it drives the transceiver direction,
// as the line's direction setting asks. False when the line cannot be used.
bool set_rs485_mode(SerialLine& line, const std::string& dev, int fd) {
    if (line.direction == conf::Direction::None) return true;
    serial_rs485 rs{};
    rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    rs.delay_rts_before_send = 1;
    if (ioctl(fd, TIOCSRS485, &rs) == 0) return true;
    const int err = errno;
    if (line.direction == conf::Direction::Rs485IfSupported) {
        say_refusal_taken(line, dev, err);
        return true;
    }
    // A simulation root's pseudo-terminals stand in for UARTs only where the
    // direction is the built-in one.
    if (!line.direction_named && plat::rs485_refusal_accepted(fd, err)) return true;
    errno = err;
    return false;
}

// Tells the system log what the line's open came to, when that is news.
void say_line_state(SerialLine& line, const std::string& dev, LineState state, int err, speed_t speed) {
    if (line.said_by != getpid()) {
        line.said_by = getpid();
        line.said = LineState::Unknown;
    }
    if (line.said == state && line.said_err == err && line.said_speed == speed) return;
    line.said = state;
    line.said_err = err;
    line.said_speed = speed;
    std::string text;
    switch (state) {
        case LineState::OpenFailed: text = "Cannot open the " + std::string(line.name) + " " + dev + ": " + strerror(err); break;
        case LineState::Refused: text = "The " + std::string(line.name) + " " + refusal_text(dev, err); break;
        case LineState::Open:
            // The device line opens for every transaction; only its failures are news.
            if (&line != &g_scada_line) return;
            text = "SCADA line " + dev + " open at " + std::to_string(baud_of(speed)) + " Bd";
            plat::syslog_line(LOG_NOTICE, text.c_str());
            return;
        case LineState::Unknown: return;
    }
    plat::syslog_line(LOG_ERR, text.c_str());
}

// Open, mode, line settings and flushes, common to both lines.
// Returns the descriptor, -1 when open failed, -2 when RS-485 mode was
// refused; errno then tells why.
int open_line(SerialLine& line, speed_t speed) {
    const std::string dev = plat::path(line.path);
    int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        say_line_state(line, dev, LineState::OpenFailed, err, 0);
        errno = err;
        return -1;
    }
    fcntl(fd, F_SETFL, 0);
    if (!set_rs485_mode(line, dev, fd)) {
        const int err = errno;
        perror("Error init RS-485");
        close(fd);
        say_line_state(line, dev, LineState::Refused, err, 0);
        errno = err;
        return -2;
    }
    configure_line(fd, speed);
    plat::sleep_us(100);
    tcflush(fd, TCOFLUSH);
    tcflush(fd, TCIOFLUSH);
    tcflush(fd, TCIFLUSH);
    say_line_state(line, dev, LineState::Open, 0, speed);
    return fd;
}

void take_line(SerialLine& line, const std::string& path, conf::Direction direction, bool named) {
    line.path = path;
    line.direction = direction;
    line.direction_named = named;
    // Another device or direction is news of its own.
    line.said_by = 0;
    line.refusal_said_by = 0;
}

}  // namespace

void set_serial_lines(const conf::Config& c) {
    take_line(g_device_line, c.device_line, c.device_direction, c.from_file(conf::DEVICE_DIRECTION));
    take_line(g_scada_line, c.scada_line, c.scada_direction, c.from_file(conf::SCADA_DIRECTION));
}

int send_to_device_rs485_1(const uint8_t* frame, const int32_t* length, int speed_index, const LockWait& wait) {
    plat::sleep_ms(10);
    port_lock(wait);
    plat::sleep_ms(10);
    const int fd = open_line(g_device_line, speed_from_index(speed_index, DEVICE_LINE_DEFAULT));
    if (fd < 0) {
        const int err = errno;
        const std::string dev = plat::path(g_device_line.path);
        if (fd == -1) perror("Error opening /dev/ttyS2");
        port_unlock();
        rs485_error_type = fd == -1 ? 1 : 2;
        rs485_error_detail = fd == -1 ? "cannot open " + dev + ": " + strerror(err) : refusal_text(dev, err);
        return -1;
    }
    const int32_t len = *length;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (write(fd, frame, static_cast<size_t>(len)) >= len) return fd;
    }
    close(fd);
    port_unlock();
    rs485_error_type = 3;
    rs485_error_detail = "writes to " + plat::path(g_device_line.path) + " fell short";
    return -1;
}

namespace {

ssize_t read_line(void* ctx, uint8_t* dst, size_t room) { return read(*static_cast<int*>(ctx), dst, room); }

// Other requests' frames a wait steps over before it gives up on its own.
constexpr int MAX_FOREIGN_FRAMES = 4;
// What a line that falls silent may still deliver: twice the longest reply.
constexpr size_t MAX_SETTLE_BYTES = 2 * REPLY_BUF_SIZE;

// Reads and drops what the line still brings until it has been silent for
// one read time-out. An RTU reply carries nothing that ties it to its
// request, so a reply that comes after its request was given up would
// otherwise arrive while the next request waits, and be taken for its answer
// when it has the same form (two blocks of one size, two records).
void settle_line(int fd) {
    std::array<uint8_t, 256> drop;
    for (size_t dropped = 0; dropped < MAX_SETTLE_BYTES;) {
        const ssize_t n = read(fd, drop.data(), drop.size());
        if (n <= 0) return;
        dropped += static_cast<size_t>(n);
    }
}

}  // namespace

int response_from_device(FrameBuf buf, int fd, std::span<const uint8_t> request, Settle settle) {
    tcflush(fd, TCIFLUSH);
    ReplyResult r = collect_reply(buf, read_line, &fd);
    if (!request.empty()) {
        const auto fit = [&] {
            return r.length > 0 ? reply_fit(request, std::span<const uint8_t>(buf.data(), static_cast<size_t>(r.length)))
                                : ReplyFit::Foreign;
        };
        // Another address's or another function's frame is some other
        // request's reply, and this one's may follow it. A frame of the SU
        // asked, to the function asked, ends the wait whatever its form:
        // the caller judges the form.
        for (int skipped = 0; skipped < MAX_FOREIGN_FRAMES && r.length > 0 && fit() == ReplyFit::Foreign; ++skipped)
            r = collect_reply(buf, read_line, &fd);
        const ReplyFit got = fit();
        if (got == ReplyFit::Foreign) {
            std::fill(buf.begin(), buf.end(), 0);
            r.length = 0;
        }
        // A frame of the wrong form answers nothing either: the reply asked
        // for may still be on its way.
        if (got != ReplyFit::Answer && got != ReplyFit::Exception && settle == Settle::AfterNoAnswer) settle_line(fd);
    }
    close(fd);
    port_unlock();
    if (r.received == 0 && diagnostics()) printf("NO ANSVER\n");
    return r.length;
}

int init_ttyS1(int speed_index) {
    const int fd = open_line(g_scada_line, speed_from_index(speed_index, SCADA_LINE_DEFAULT));
    if (fd == -1) {
        perror("Error opening /dev/ttyS1");
        perror("Error init RS-485");
    }
    return fd < 0 ? -1 : fd;
}
