// The archive process's USB sticks: the table of sticks seen under /dev,
// their mounting on /mnt/tmp, and the memory of the stick served last.
// A stick's content is outside input: nothing below the mount point is
// followed through a symlink.
#pragma once

#include <string>

#include "jobs/archive/archive_process.h"

// Results fixed by the board's design, as each says; usb_device_check gives
// 1 for a change seen (or a stick present), usb_device_mount 1 when mounted.
// Modes of usb_device_check.
inline constexpr int USB_INVENTORY = 0;
inline constexpr int USB_CHANGES = 1;
inline constexpr int USB_PRESENCE = 2;
int usb_device_check(ArchiveProcess& a, int mode);
// 1 when a stick was mounted, 2 when a vanished one was unmounted, else 0.
int usb_device_mount_unvount(ArchiveProcess& a);
int usb_device_mount(ArchiveProcess& a, const char* name);
void usb_device_unmount(ArchiveProcess& a, const char* name);
// Unmounts whatever the mount table shows on /mnt/tmp: a mount left by an
// archive process that was killed is not left standing under the next one.
void usb_release_leftover_mounts(ArchiveProcess& a);

// True while a stick this process mounted waits for its export.
bool usb_export_awaited(const ArchiveProcess& a);
// Whether /mnt/tmp shows the stick this process mounted, the only place an
// export may go.
bool export_target_mounted(const ArchiveProcess& a);
// Whether the stick this process mounted is still plugged in (its device
// node is there); the mount outlives a pull until it is unmounted.
bool mounted_stick_present(const ArchiveProcess& a);
// The device name of the stick this process has mounted ("sdb"), "?" for none.
std::string mounted_stick_name(const ArchiveProcess& a);
// After its export: the stick mounted is remembered as served, and unmounted.
void release_served_stick(ArchiveProcess& a);
