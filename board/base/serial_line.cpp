/*
 * Opens the two RS-485 lines and runs one request and reply at a time on the device line. Each
 * send opens the device line anew under the port lock, and the descriptor it returns carries that
 * lock with it. A successful send must therefore be followed by response_from_device, or the lock
 * stays held. The SCADA line shares the same opening steps but takes no lock.
 */
#include "base/serial_line.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/ipc.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "common/platform.h"
#include "rtu/reception.h"

speed_t speed_from_index(int speed_index, speed_t fallback) {
    // The index is a position in this table: 3 gives B9600 and 5 gives B57600, as 38400 has no
    // entry. An index such as -1, 7 or 0xFFFF gives the fallback.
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
    // O_NONBLOCK keeps open from waiting for a carrier; clearing the flags afterwards makes reads
    // obey the VTIME timeout.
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
    // The lock comes before the opening because open_line flushes the port and would discard bytes
    // of a transaction still running in another process.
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

int response_from_device(FrameBuf buf, int fd) {
    tcflush(fd, TCIFLUSH);
    const ReplyResult r = collect_reply(
        buf, [](void* ctx, uint8_t* dst, size_t room) { return read(*static_cast<int*>(ctx), dst, room); }, &fd);
    // Closed while the lock is still held, so the next holder never overlaps with this descriptor.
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
    // Folds -2, the refused RS-485 mode, into -1, so callers test for one failure value.
    return fd < 0 ? -1 : fd;
}
