// A throw-away simulation root for one test: the directory layout the programs
// expect, stand-ins for machine commands that record their arguments, and an
// application directory to run the programs from.
#pragma once

#include <string>
#include <vector>

namespace zt {

class SimRoot {
public:
    SimRoot();  // makes /tmp/zrn-test.XXXXXX with dev/, bin/, sys/class/gpio/, mnt/tmp/, proc/, tmp/, app/
    ~SimRoot();  // removes the board's message queue (keyed on tmp/settings) and the whole tree
    SimRoot(const SimRoot&) = delete;
    SimRoot& operator=(const SimRoot&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    std::string app() const { return dir_ + "/app/"; }  // where programs are copied and run

    // bin/<name>: appends its arguments as one line to calls/<name>, then exits
    // with `status`. `extra` is shell text run after recording (may be empty).
    void add_standin(const std::string& name, int status = 0, const std::string& extra = "");
    // Every recorded call of a stand-in, one argument line each.
    std::vector<std::string> calls(const std::string& name) const;

    // What a running board expects of the machine: a GPIO tree whose chip "A"
    // holds the LED line (PA9, gpio9), and stand-ins for date and reboot.
    void lay_out_board_hardware();

    // Puts a program under test (program_dir()) into app/; its path.
    std::string install(const std::string& program) const;
    // The same at `dst`, a path of the test's choosing (in or out of this root).
    // Natively a copy of the program. Under a launcher a script of that name
    // instead, which runs the program under the launcher with that path as
    // its argv[0] (so the program's home and the name the process list shows
    // are the script's, as a copy's would be); a process the program itself
    // starts from such a script goes through the launcher the same way.
    void install_as(const std::string& program, const std::string& dst) const;

    // Makes this the process's simulation root (sets ZRN_ROOT) for in-process tests.
    void activate() const;

private:
    std::string dir_;
};

// The programs under test (zrn_board, zrn_monitor, hubwake) are this build's
// own unless ZRN_PROGRAM_DIR names another directory of them, for example the
// armhf build's bin/; ZRN_PROGRAM_LAUNCHER is then the command prefix they run
// under, for example "qemu-arm" (a qemu user-mode emulator, on the armhf
// libraries installed by multiarch: its -0 and -E options are used). The test drivers, the simulated
// SU and the stand-ins are always this build's.
std::string program_dir();
std::vector<std::string> program_launcher();  // empty: run natively
inline bool emulated() { return !program_launcher().empty(); }

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool exists(const std::string& path);

}  // namespace zt
