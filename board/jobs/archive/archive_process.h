// The archive process's own state. Its start makes one and hands it to every
// job the process runs; the poller that forked it never sees it, and it sees
// nothing of the poller's but the two pipe ends it was given.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/export_io.h"

inline constexpr int USB_DEV_COUNT = 10;
inline constexpr int USB_NAME_LEN = 10;

enum UsbState : uint8_t { USB_FREE = 0, USB_KNOWN = 1, USB_NEW = 2, USB_VANISHED = 3, USB_MOUNTED = 4 };

struct UsbDev {
    std::array<char, USB_NAME_LEN> name;  // zero-terminated
    uint8_t state;
    uint8_t seen;
};

// The stick last served, by its device node: released at the end of its
// export, it is found again at once as a new device and must not be served a
// second time; a stick put in its place before the next scan is another node
// (the node is made anew on each insertion) and is served.
struct ServedStick {
    std::string name;
    ino_t node = 0;
};

struct ArchiveProcess {
    // The exchange with the poller: its commands and the settings block come
    // in on one pipe, the answers go out on the other.
    int commands_fd = -1;
    int answers_fd = -1;
    timespec arch_time{};  // the stopwatch of a wait for the poller (monotonic)

    // The sticks.
    std::array<UsbDev, USB_DEV_COUNT> usb_dev{};
    int32_t usb_dev_numb = 0;
    uint8_t usb_port_busy = 0;
    // 1 once the stick mounted now has had its export; pulling it out clears it.
    uint8_t archs_already_save = 0;
    ServedStick served;

    // The export: its progress in percent as the next progress answer
    // carries it, and the settings block received with the confirmation.
    uint8_t copy_files_process = 0;
    std::vector<uint8_t> Settings_blok;
    int32_t Settings_blok_size = 0;
    ExportIo io;
};
