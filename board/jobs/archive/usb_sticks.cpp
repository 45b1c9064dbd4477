#include "jobs/archive/usb_sticks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

std::array<UsbDev, USB_DEV_COUNT> usb_dev{};
int32_t usb_dev_numb = 0;
uint8_t usb_port_busy = 0;
uint8_t archs_already_save = 0;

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
bool mount_point_free() {
    for (const UsbDev& e : usb_dev)
        if (e.state == USB_MOUNTED) return false;
    if (mnt_tmp_in_use()) usb_release_leftover_mounts();
    return !mnt_tmp_in_use();
}

// The stick last served, by its device node: released at the end of its
// export, it is found again at once as a new device and must not be served a
// second time; a stick put in its place before the next scan is another node
// (the node is made anew on each insertion) and is served.
struct ServedStick {
    std::string name;
    ino_t node = 0;
};
ServedStick g_served;

ino_t device_node(const char* name) {
    struct stat st {};
    return stat((plat::path("/dev/") + name).c_str(), &st) == 0 ? st.st_ino : 0;
}

void remember_served(const char* name) { g_served = ServedStick{name, device_node(name)}; }

// A stick just mounted that is not the one served last gets its export even
// when the served one went away unseen (pulled before the next scan).
void forget_served_unless(const char* name) {
    if (g_served.name != name || g_served.node != device_node(name)) archs_already_save = 0;
}

int find_entry(const char* scanned) {
    const size_t len = strlen(scanned);
    for (int i = 0; i < USB_DEV_COUNT; ++i)
        if (usb_dev[i].state != USB_FREE && strncmp(usb_dev[i].name.data(), scanned, len) == 0) return i;
    return -1;
}

void take_entry(int i, const char* name, UsbState state, uint8_t seen) {
    // Names are 3 to 7 characters; the copy is bounded all the same.
    usb_dev[i].name.fill(0);
    memcpy(usb_dev[i].name.data(), name, std::min(strlen(name), static_cast<size_t>(USB_NAME_LEN - 1)));
    usb_dev[i].state = state;
    usb_dev[i].seen = seen;
}

// One scanned name in change mode; true when it was entered as new.
bool note_scanned(const char* name) {
    const int i = find_entry(name);
    if (i >= 0) {
        if (usb_dev[i].state != USB_VANISHED) usb_dev[i].seen = 1;
        return false;
    }
    if (usb_dev_numb > 9) return false;
    for (int k = 0; k < USB_DEV_COUNT; ++k) {
        if (usb_dev[k].state != USB_FREE) continue;
        take_entry(k, name, USB_NEW, 1);
        return true;
    }
    return false;
}

// After a change scan: the first entry not seen has vanished.
bool note_vanished() {
    for (UsbDev& e : usb_dev) {
        if (e.state == USB_FREE) continue;
        if (e.seen == 1) {
            e.seen = 0;
            continue;
        }
        if (e.state != USB_VANISHED) archs_already_save = 0;
        e.state = USB_VANISHED;
        return true;
    }
    return false;
}

}  // namespace

void usb_sticks_reset() {
    for (UsbDev& e : usb_dev) e = UsbDev{};
    usb_dev_numb = 0;
    usb_port_busy = 0;
    archs_already_save = 0;
    g_served = ServedStick{};
}

// The export goes only onto the stick this process mounted, and only while
// /mnt/tmp still shows it: anything else there is not the stick being served.
bool export_target_mounted() {
    for (const UsbDev& e : usb_dev)
        if (e.state == USB_MOUNTED) return mnt_tmp_shows(e.name.data());
    return false;
}

void release_served_stick() {
    for (UsbDev& e : usb_dev) {
        if (e.state != USB_MOUNTED) continue;
        remember_served(e.name.data());
        e.state = USB_VANISHED;
        usb_device_mount_unvount();
        break;
    }
}

bool usb_export_awaited() {
    if (archs_already_save == 1) return false;
    for (const UsbDev& e : usb_dev)
        if (e.state == USB_MOUNTED) return true;
    return false;
}

int usb_device_check(int mode) {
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
            if (usb_dev_numb < USB_DEV_COUNT) take_entry(usb_dev_numb++, ent->d_name, USB_KNOWN, 0);
        } else if (note_scanned(ent->d_name)) {
            change = true;
        }
    }
    closedir(d);
    if (mode != USB_CHANGES) return 0;
    if (note_vanished()) change = true;
    return change ? 1 : 0;
}

int usb_device_mount_unvount() {
    for (UsbDev& e : usb_dev) {
        if (e.state == USB_NEW) {
            if (mount_point_free()) {
                const bool mounted = usb_device_mount(e.name.data()) == 1;
                e.state = mounted ? USB_MOUNTED : USB_KNOWN;
                if (mounted) forget_served_unless(e.name.data());
                ++usb_dev_numb;
                return mounted ? 1 : 0;
            }
            e.state = USB_KNOWN;
            ++usb_dev_numb;
            continue;
        }
        if (e.state == USB_VANISHED) {
            // Only the stick /mnt/tmp shows is unmounted: one known but never
            // mounted leaves the mounted one where it is. With nothing on
            // /mnt/tmp at all the port is free, whoever unmounted it.
            if (mnt_tmp_shows(e.name.data()))
                usb_device_unmount(e.name.data());
            else if (!mnt_tmp_in_use())
                usb_port_busy = 0;
            if (usb_dev_numb > 0) --usb_dev_numb;
            e.state = USB_FREE;
            return 2;
        }
    }
    return 0;
}

int usb_device_mount(const char* name) {
    const std::string dev = plat::path("/dev/") + name;
    const std::string mnt = plat::path("/mnt/tmp");
    const std::string command = "mount -t auto " + dev + " " + mnt;
    const char* const argv[] = {"mount", "-t", "auto", dev.c_str(), mnt.c_str(), nullptr};
    for (int attempt = 1;; ++attempt) {
        announce_command(command);
        if (plat::run(argv) == 0) {
            usb_port_busy = 1;
            return 1;
        }
        printf("%s mounting error.\n", name);
        fflush(stdout);
        if (LogFd != nullptr) {
            fprintf(LogFd, "%s mounting error.\n", name);
            fflush(LogFd);
        }
        if (attempt == MOUNT_ATTEMPTS) return 0;
        plat::sleep_ms(50);
        usb_device_unmount(name);
        plat::sleep_ms(50);
    }
}

void usb_release_leftover_mounts() {
    // Each umount takes off the last mount; a stacked one needs one per line.
    const size_t stacked = plat::devices_mounted_on(plat::path("/mnt/tmp")).size();
    for (size_t k = 0; k < stacked && mnt_tmp_in_use(); ++k) usb_device_unmount("");
}

void usb_device_unmount(const char*) {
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
    usb_port_busy = mnt_tmp_in_use() ? 1 : 0;
}

