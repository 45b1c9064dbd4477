#include "jobs/archive/usb_sticks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/process_env.h"
#include "common/mount_table.h"
#include "common/platform.h"
#include "common/unique_fd.h"

namespace {

constexpr int MOUNT_ATTEMPTS = 11;

bool stick_name(const char* n) {
    const size_t len = strlen(n);
    return len >= 3 && len <= 7 && n[0] == 's' && n[1] == 'd';
}

// The board prints every mount and unmount, and logs it with the time.
void announce_command(const std::string& command) {
    printf("Command:  %s\n", command.c_str());
    fflush(stdout);
    if (LogFd != nullptr) {
        fprintf(LogFd, "Command:  %s  %s", command.c_str(), time_text(plat::now()));
        fflush(LogFd);
    }
}

// What /mnt/tmp shows is the last mount on it in the mount table: a stick
// pulled out and unmounted leaves the board's own directory there, on flash,
// and a mount made by an archive process before this one may still stand.
bool mnt_tmp_shows(const char* name) {
    const std::vector<std::string> devices = plat::devices_mounted_on(plat::path("/mnt/tmp"));
    return !devices.empty() && devices.back() == plat::path("/dev/") + name;
}

bool mnt_tmp_in_use() { return !plat::devices_mounted_on(plat::path("/mnt/tmp")).empty(); }

// A new stick is mounted only on a free /mnt/tmp: a mount this process does
// not hold (an unmount that was refused, or one a killed predecessor left)
// is released first, and a stick is never mounted over one.
bool mount_point_free(ArchiveProcess& a) {
    for (const UsbDev& e : a.usb_dev)
        if (e.state == USB_MOUNTED) return false;
    if (mnt_tmp_in_use()) usb_release_leftover_mounts(a);
    return !mnt_tmp_in_use();
}

ino_t device_node(const char* name) {
    struct stat st {};
    return stat((plat::path("/dev/") + name).c_str(), &st) == 0 ? st.st_ino : 0;
}

void remember_served(ArchiveProcess& a, const char* name) { a.served = ServedStick{name, device_node(name)}; }

// A stick just mounted that is not the one served last gets its export even
// when the served one went away unseen (pulled before the next scan).
void forget_served_unless(ArchiveProcess& a, const char* name) {
    if (a.served.name != name || a.served.node != device_node(name)) a.archs_already_save = 0;
}

int find_entry(const ArchiveProcess& a, const char* scanned) {
    const size_t len = strlen(scanned);
    for (int i = 0; i < USB_DEV_COUNT; ++i)
        if (a.usb_dev[i].state != USB_FREE && strncmp(a.usb_dev[i].name.data(), scanned, len) == 0) return i;
    return -1;
}

void take_entry(ArchiveProcess& a, int i, const char* name, UsbState state, uint8_t seen) {
    // Names are 3 to 7 characters; the copy is bounded all the same.
    a.usb_dev[i].name.fill(0);
    memcpy(a.usb_dev[i].name.data(), name, std::min(strlen(name), static_cast<size_t>(USB_NAME_LEN - 1)));
    a.usb_dev[i].state = state;
    a.usb_dev[i].seen = seen;
}

// One scanned name in change mode; true when it was entered as new.
bool note_scanned(ArchiveProcess& a, const char* name) {
    const int i = find_entry(a, name);
    if (i >= 0) {
        if (a.usb_dev[i].state != USB_VANISHED) a.usb_dev[i].seen = 1;
        return false;
    }
    if (a.usb_dev_numb > 9) return false;
    for (int k = 0; k < USB_DEV_COUNT; ++k) {
        if (a.usb_dev[k].state != USB_FREE) continue;
        take_entry(a, k, name, USB_NEW, 1);
        return true;
    }
    return false;
}

// After a change scan: the first entry not seen has vanished.
bool note_vanished(ArchiveProcess& a) {
    for (UsbDev& e : a.usb_dev) {
        if (e.state == USB_FREE) continue;
        if (e.seen == 1) {
            e.seen = 0;
            continue;
        }
        if (e.state != USB_VANISHED) a.archs_already_save = 0;
        e.state = USB_VANISHED;
        return true;
    }
    return false;
}

}  // namespace

// The export goes only onto the stick this process mounted, and only while
// /mnt/tmp still shows it: anything else there is not the stick being served.
bool export_target_mounted(const ArchiveProcess& a) {
    for (const UsbDev& e : a.usb_dev)
        if (e.state == USB_MOUNTED) return mnt_tmp_shows(e.name.data());
    return false;
}

bool mounted_stick_present(const ArchiveProcess& a) {
    for (const UsbDev& e : a.usb_dev)
        if (e.state == USB_MOUNTED) return device_node(e.name.data()) != 0;
    return false;
}

std::string mounted_stick_name(const ArchiveProcess& a) {
    for (const UsbDev& e : a.usb_dev)
        if (e.state == USB_MOUNTED) return e.name.data();
    return "?";
}

void release_served_stick(ArchiveProcess& a) {
    for (UsbDev& e : a.usb_dev) {
        if (e.state != USB_MOUNTED) continue;
        remember_served(a, e.name.data());
        e.state = USB_VANISHED;
        usb_device_mount_unvount(a);
        break;
    }
}

bool usb_export_awaited(const ArchiveProcess& a) {
    if (a.archs_already_save == 1) return false;
    for (const UsbDev& e : a.usb_dev)
        if (e.state == USB_MOUNTED) return true;
    return false;
}

int usb_device_check(ArchiveProcess& a, int mode) {
    DIR* d = opendir(plat::path("/dev").c_str());
    if (d == nullptr) {
        fprintf(stderr, "Can't read %s\n", "/dev");
        return 0;
    }
    bool change = false;
    while (const dirent* ent = readdir(d)) {
        if (ent->d_ino == 0 || strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
        if (!stick_name(ent->d_name)) continue;
        if (mode == USB_PRESENCE) {
            closedir(d);
            return 1;
        }
        if (mode == USB_INVENTORY) {
            if (a.usb_dev_numb < USB_DEV_COUNT) take_entry(a, a.usb_dev_numb++, ent->d_name, USB_KNOWN, 0);
        } else if (note_scanned(a, ent->d_name)) {
            change = true;
        }
    }
    closedir(d);
    if (mode != USB_CHANGES) return 0;
    if (note_vanished(a)) change = true;
    return change ? 1 : 0;
}

int usb_device_mount_unvount(ArchiveProcess& a) {
    for (UsbDev& e : a.usb_dev) {
        if (e.state == USB_NEW) {
            if (mount_point_free(a)) {
                const bool mounted = usb_device_mount(a, e.name.data()) == 1;
                e.state = mounted ? USB_MOUNTED : USB_KNOWN;
                if (mounted) forget_served_unless(a, e.name.data());
                ++a.usb_dev_numb;
                return mounted ? 1 : 0;
            }
            e.state = USB_KNOWN;
            ++a.usb_dev_numb;
            continue;
        }
        if (e.state == USB_VANISHED) {
            // Only the stick /mnt/tmp shows is unmounted: one known but never
            // mounted leaves the mounted one where it is. With nothing on
            // /mnt/tmp at all the port is free, whoever unmounted it.
            if (mnt_tmp_shows(e.name.data()))
                usb_device_unmount(a, e.name.data());
            else if (!mnt_tmp_in_use())
                a.usb_port_busy = 0;
            if (a.usb_dev_numb > 0) --a.usb_dev_numb;
            e.state = USB_FREE;
            return 2;
        }
    }
    return 0;
}

int usb_device_mount(ArchiveProcess& a, const char* name) {
    const std::string dev = plat::path("/dev/") + name;
    const std::string mnt = plat::path("/mnt/tmp");
    const std::string command = "mount -t auto " + dev + " " + mnt;
    const char* const argv[] = {"mount", "-t", "auto", dev.c_str(), mnt.c_str(), nullptr};
    for (int attempt = 1;; ++attempt) {
        announce_command(command);
        if (plat::run(argv) == 0) {
            a.usb_port_busy = 1;
            return 1;
        }
        printf("%s mounting error.\n", name);
        fflush(stdout);
        if (LogFd != nullptr) {
            fprintf(LogFd, "%s mounting error.\n", name);
            fflush(LogFd);
        }
        if (attempt == MOUNT_ATTEMPTS) {
            char text[96];
            snprintf(text, sizeof text, "Stick %s not mounted after %d attempts: no export", name, MOUNT_ATTEMPTS);
            plat::syslog_line(LOG_ERR, text);
            return 0;
        }
        plat::sleep_ms(50);
        usb_device_unmount(a, name);
        plat::sleep_ms(50);
    }
}

void usb_release_leftover_mounts(ArchiveProcess& a) {
    // Each umount takes off the last mount; a stacked one needs one per line.
    const size_t stacked = plat::devices_mounted_on(plat::path("/mnt/tmp")).size();
    for (size_t k = 0; k < stacked && mnt_tmp_in_use(); ++k) usb_device_unmount(a, "");
}

void usb_device_unmount(ArchiveProcess& a, const char*) {
    const std::string mnt = plat::path("/mnt/tmp");
    announce_command("umount " + mnt);
    const char* const argv[] = {"umount", mnt.c_str(), nullptr};
    UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    const pid_t pid = plat::spawn(argv, null.get());
    if (pid < 0) return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Free only when the table says so: an unmount refused (a busy stick)
    // leaves the mount standing, and nothing may be mounted over it.
    a.usb_port_busy = mnt_tmp_in_use() ? 1 : 0;
}

