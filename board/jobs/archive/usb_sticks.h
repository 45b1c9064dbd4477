// The archive process's USB sticks: the table of sticks seen under /dev,
// their mounting on /mnt/tmp, and the memory of the stick served last.
// A stick's content is outside input: nothing below the mount point is
// followed through a symlink.
#pragma once

#include <array>
#include <cstdint>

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
// 1 once the stick mounted now has had its export; pulling it out clears it.
extern uint8_t archs_already_save;

// Everything above back to an archive process's start.
void usb_sticks_reset();

// Results fixed by the board's design, as each says; usb_device_check gives
// 1 for a change seen (or a stick present), usb_device_mount 1 when mounted.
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
// Whether /mnt/tmp shows the stick this process mounted, the only place an
// export may go.
bool export_target_mounted();
// After its export: the stick mounted is remembered as served, and unmounted.
void release_served_stick();
