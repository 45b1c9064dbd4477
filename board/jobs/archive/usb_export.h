// The archive process's USB export: the table of sticks seen under /dev, their
// mounting on /mnt/tmp, and the export file written onto a mounted stick. A
// stick's content is outside input: nothing below the mount point is followed
// through a symlink.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>

inline constexpr int USB_DEV_COUNT = 10;
inline constexpr int USB_NAME_LEN = 10;

enum UsbState : uint8_t { USB_FREE = 0, USB_KNOWN = 1, USB_NEW = 2, USB_VANISHED = 3, USB_MOUNTED = 4 };

struct UsbDev {
    std::array<char, USB_NAME_LEN> name;  // zero-terminated
    uint8_t state;
    uint8_t seen;
};

extern std::array<UsbDev, USB_DEV_COUNT> usb_dev;
extern int32_t usb_dev_numb;
extern uint8_t usb_port_busy;
extern uint8_t archs_already_save;

// Everything above back to an archive process's start.
void usb_export_reset();

// Modes of usb_device_check.
inline constexpr int USB_INVENTORY = 0;
inline constexpr int USB_CHANGES = 1;
inline constexpr int USB_PRESENCE = 2;
int usb_device_check(int mode);
// 1 when a stick was mounted, 2 when a vanished one was unmounted, else 0.
int usb_device_mount_unvount();
int usb_device_mount(const char* name);
void usb_device_unmount(const char* name);
// Unmounts whatever the mount table shows on /mnt/tmp: a mount left by an
// archive process that was killed is not left standing under the next one.
void usb_release_leftover_mounts();

// True while a stick this process mounted waits for its export.
bool usb_export_awaited();

// The export task: 3 (COPY_FILES_END) after an attempted export, 0 when the
// stick had been served already.
int copy_arch_task();
// Writes the export file into the directory dir_fd (the well's directory on
// the stick); -1 for a directory that could not be opened.
void create_arch_file(int dir_fd);

// The export file's name for the SU type and the clock words of the
// identification block (as in DataRegs), e.g. "CY_VEL02M_05-03-2024_14-07.arh".
std::string export_file_name(uint16_t su_type, uint16_t year, uint16_t month_day, uint16_t hour, uint16_t min_sec);

// Measurement characters exported: zrn_arch alone, or with an old generation
// the newest ROTATION_SIZE characters rounded up to whole records.
uint64_t export_measurement_len(uint64_t old_size, uint64_t cur_size, uint16_t record_len);

// Every write of the export file goes through here, so that a test can make
// the stick fail under the export as a pulled stick does.
extern ssize_t (*export_write)(int fd, const void* buf, size_t len);
