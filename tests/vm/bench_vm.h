// The board on a bench: a 32-bit ARM machine under qemu-system-arm booting
// the fast image of tests/vm/bench_image.sh (Debian's armmp kernel, busybox,
// the board package unpacked). The two board lines are 16550A UARTs of a PCI
// card, ttyS1 and ttyS2, each wired to a host pseudo-terminal; a virtio port
// carries a shell the bench talks to; sticks are usb-storage devices on FAT images,
// plugged and pulled through QMP; the board's home is an ext4 image on its
// own virtio disk. The VM runs with -no-reboot, so a reboot ends it, and a
// SIGKILL of qemu is a power cut: what the guest had not written out is lost.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_disks.h"
#include "process.h"

namespace zv {

// Where bench_image.sh left the fast image (ZRN_BENCH_IMAGE), or "" when unset.
std::string image_dir();

// Where tests/vm/full_image.sh left the full form (ZRN_BENCH_FULL_IMAGE), or "" when unset.
std::string full_image_dir();

struct VmOptions {
    std::string home_image;                 // the ext4 image of /var/lib/zrn01 (the fast form's; none when empty)
    std::vector<std::string> kernel_words;  // more kernel command-line words (zrn.rs485=0, zrn.board=0)
    // The full form: the disk booted as the root (/dev/vda, qcow2 or raw by
    // its name), the kernel and initramfs then taken from `image`.
    std::string root_disk;
    std::string image;    // where vmlinuz and initrd.gz are; image_dir() when empty
    int memory_mb = 256;  // systemd and its units want more than busybox
};

class BenchVm {
public:
    // `work` holds the VM's sockets, its console log and qemu's own output.
    explicit BenchVm(std::string work);
    ~BenchVm();
    BenchVm(const BenchVm&) = delete;
    BenchVm& operator=(const BenchVm&) = delete;

    // Starts qemu and waits until its monitor, its lines and the guest's
    // control shell answer; false (with why()) when any does not.
    bool start(const VmOptions& options, int timeout_ms = 60000);
    const std::string& why() const { return why_; }

    // The host end of the guest's ttyS<n> (1 the SCADA line, 2 the device line).
    const std::string& line(int n) const { return n == 1 ? line1_ : line2_; }

    // Everything the guest's console printed so far (kernel log, system log).
    std::string console() const;
    // Waits until the console holds `text` after byte `from`.
    bool wait_console(const std::string& text, int timeout_ms, size_t from = 0) const;
    size_t console_size() const;

    // Runs a shell command line in the guest; its output, and its exit status in *status.
    std::string run(const std::string& command, int* status = nullptr, int timeout_ms = 30000);

    // One QMP command (a JSON object); the reply's line, or "" when none came.
    std::string qmp(const std::string& json, int timeout_ms = 10000);
    // A FAT image plugged in as a usb-storage stick, known by `id` from then on.
    bool plug(const std::string& id, const std::string& image);
    // The stick pulled out, and its device gone from qemu.
    bool pull(const std::string& id);

    // Power cut: qemu killed at once.
    void power_cut();
    // Waits for qemu to end by itself (the guest rebooted): its exit status, or -1.
    int wait_end(int timeout_ms);
    bool running() const;
    pid_t pid() const;
    const std::string& work() const { return work_; }

private:
    bool connect_qmp(int timeout_ms);
    bool connect_control(int timeout_ms);
    std::string read_qmp_reply(int timeout_ms);

    std::string work_;
    std::string why_;
    std::unique_ptr<zt::Process> qemu_;
    int qmp_fd_ = -1;
    int control_fd_ = -1;
    int slave1_ = -1, slave2_ = -1;
    std::string line1_, line2_;
    std::string qmp_buffer_;
    std::string control_buffer_;  // what the control port said that no command has taken yet
    int serial_ = 0;
    bool ended_ = false;
};

}  // namespace zv
