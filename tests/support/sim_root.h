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

    // Copies a program from the build's bin directory into app/; its path.
    std::string install(const std::string& program) const;

    // Makes this the process's simulation root (sets ZRN_ROOT) for in-process tests.
    void activate() const;

private:
    std::string dir_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool exists(const std::string& path);

}  // namespace zt
