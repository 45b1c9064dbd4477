#include "base/serial_line.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include "base/ipc.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "common/platform.h"
#include "rtu/reception.h"
#include "rtu/reply_match.h"

speed_t speed_from_index(int speed_index, speed_t fallback) {
    static constexpr std::array<speed_t, 7> SPEEDS = {B1200, B2400, B4800, B9600, B19200, B57600, B115200};
    if (speed_index < 0 || speed_index >= static_cast<int>(SPEEDS.size())) return fallback;
    return SPEEDS[speed_index];
}

void apply_line_settings(termios& tio, speed_t speed) {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tio.c_oflag &= ~OPOST;
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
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

// Puts the driver into RS-485 mode so it drives the transceiver direction.
// Returns false when the line cannot be used.
bool set_rs485_mode(int fd) {
    serial_rs485 rs{};
    rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    rs.delay_rts_before_send = 1;
    if (ioctl(fd, TIOCSRS485, &rs) == 0) return true;
    return plat::rs485_refusal_accepted(fd, errno);
}

// Open, mode, line settings and flushes, common to both lines.
// Returns the descriptor, -1 when open failed, -2 when RS-485 mode was refused.
int open_line(const std::string& dev, speed_t speed) {
    int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    fcntl(fd, F_SETFL, 0);
    if (!set_rs485_mode(fd)) {
        perror("Error init RS-485");
        close(fd);
        return -2;
    }
    configure_line(fd, speed);
    plat::sleep_us(100);
    tcflush(fd, TCOFLUSH);
    tcflush(fd, TCIOFLUSH);
    tcflush(fd, TCIFLUSH);
    return fd;
}


}  // namespace

int send_to_device_rs485_1(const uint8_t* frame, const int32_t* length, int speed_index, const LockWait& wait) {
    plat::sleep_ms(10);
    port_lock(wait);
    plat::sleep_ms(10);
    const int fd = open_line(plat::path(DEVICE_LINE_PATH), speed_from_index(speed_index, DEVICE_LINE_DEFAULT));
    if (fd == -1) {
        perror("Error opening /dev/ttyS2");
        port_unlock();
        rs485_error_type = 1;
        return -1;
    }
    if (fd == -2) {
        port_unlock();
        rs485_error_type = 2;
        return -1;
    }
    const int32_t len = *length;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (write(fd, frame, static_cast<size_t>(len)) >= len) return fd;
    }
    close(fd);
    port_unlock();
    rs485_error_type = 3;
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
    const int fd = open_line(plat::path(SCADA_LINE_PATH), speed_from_index(speed_index, SCADA_LINE_DEFAULT));
    if (fd == -1) {
        perror("Error opening /dev/ttyS1");
        perror("Error init RS-485");
    }
    return fd < 0 ? -1 : fd;
}
