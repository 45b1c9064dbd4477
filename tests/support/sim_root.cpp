#include "sim_root.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zt {

namespace {

// The System V message queue the board's poller keys on this file, if any.
void remove_board_queue(const std::string& key_file) {
    // ftok needs the file to exist, so a root where no settings file was written ends here with
    // -1.
    const key_t key = ftok(key_file.c_str(), 42);
    if (key == -1) return;
    // Without IPC_CREAT this only finds an existing queue and never makes one.
    const int id = msgget(key, 0);
    if (id != -1) msgctl(id, IPC_RMID, nullptr);
}

}  // namespace

SimRoot::SimRoot() {
    char tmpl[] = "/tmp/zrn-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    for (const char* d : {"dev", "bin", "sys/class/gpio", "mnt/tmp", "tmp", "app", "calls", "proc/sys/fs", "etc/ZRN"})
        fs::create_directories(dir_ + "/" + d);
    // The machine's own figure, read live: what the board's free-memory watch
    // would read on this machine, emulated or not.
    fs::create_symlink("/proc/meminfo", dir_ + "/proc/meminfo");
}

SimRoot::~SimRoot() {
    // The queue outlives the board that made it and is found only through its
    // key file's inode, so it goes before the tree does.
    remove_board_queue(path("tmp/settings"));
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void SimRoot::add_standin(const std::string& name, int status, const std::string& extra) {
    const std::string file = path("bin/" + name);
    std::ofstream out(file);
    // "$*" joins the arguments with spaces, so a call with "-s" and "12:00" is recorded as the
    // line "-s 12:00". An exit inside extra takes the place of status.
    out << "#!/bin/sh\n"
        << "echo \"$*\" >> '" << path("calls/" + name) << "'\n"
        << extra << "\n"
        << "exit " << status << "\n";
    out.close();
    chmod(file.c_str(), 0755);
}

std::vector<std::string> SimRoot::calls(const std::string& name) const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path("calls/" + name)));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

void SimRoot::lay_out_board_hardware() {
    fs::create_directories(path("sys/class/gpio/gpiochip0"));
    write_file(path("sys/class/gpio/gpiochip0/label"), "A\n");
    write_file(path("sys/class/gpio/export"), "");
    fs::create_directories(path("sys/class/gpio/gpio9"));
    write_file(path("sys/class/gpio/gpio9/direction"), "");
    write_file(path("sys/class/gpio/gpio9/value"), "");
    add_standin("date");
    add_standin("reboot");
}

std::string SimRoot::install(const std::string& program) const {
    const std::string dst = app() + program;
    install_as(program, dst);
    return dst;
}

void SimRoot::install_as(const std::string& program, const std::string& dst) const {
    const std::string from = program_dir() + "/" + program;
    const std::vector<std::string> launcher = program_launcher();
    if (launcher.empty()) {
        fs::copy_file(from, dst, fs::copy_options::overwrite_existing);
        return;
    }
    // The fast clock (well_pad.h fast_clock) is preloaded as this build's
    // library. The emulated program needs its own architecture's, and the
    // host programs it starts (the stand-ins) need this one again: ld.so
    // expands $LIB to each architecture's library directory, so one
    // LD_PRELOAD serves both through these two links.
    const std::string preload = path("preload");
    const std::pair<const char*, std::string> libs[] = {
        {"lib/x86_64-linux-gnu", std::string(ZRN_BIN_DIR) + "/libzrn_fastclock.so"},
        {"lib/arm-linux-gnueabihf", program_dir() + "/libzrn_fastclock.so"},
    };
    // A second install in the same root finds the links already there; the error is ignored and
    // they stay.
    for (const auto& [lib, target] : libs) {
        fs::create_directories(preload + "/" + lib);
        std::error_code ec;
        fs::create_symlink(target, preload + "/" + lib + "/libzrn_fastclock.so", ec);
    }
    // Single quotes keep the shell from expanding $LIB, which must reach ld.so as written.
    auto quoted = [](const std::string& s) { return "'" + s + "'"; };
    std::ofstream out(dst, std::ios::trunc);
    // bash is needed for the opts array and for exec -a.
    out << "#!/bin/bash\n"
        << "# " << from << " under the launcher, with this file's path as its name;\n"
        << "# the launcher itself (a host program) gets no preload.\n"
        << "opts=()\n"
        << "case \"$LD_PRELOAD\" in *libzrn_fastclock.so*) opts=(-E "
        << quoted("LD_PRELOAD=" + preload + "/$LIB/libzrn_fastclock.so") << ") ;; esac\n"
        << "unset LD_PRELOAD\n"
        << "exec -a \"$0\"";
    for (const auto& w : launcher) out << " " << quoted(w);
    out << " -0 \"$0\" \"${opts[@]}\" " << quoted(from) << " \"$@\"\n";
    out.close();
    chmod(dst.c_str(), 0755);
}

void SimRoot::activate() const { setenv("ZRN_ROOT", dir_.c_str(), 1); }

std::string program_dir() {
    const char* d = getenv("ZRN_PROGRAM_DIR");
    return d != nullptr && *d != '\0' ? std::string(d) : std::string(ZRN_BIN_DIR);
}

std::vector<std::string> program_launcher() {
    std::vector<std::string> words;
    const char* l = getenv("ZRN_PROGRAM_LAUNCHER");
    // Words split at whitespace only; quotes in the variable have no effect.
    std::istringstream in(l != nullptr ? l : "");
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives "", the same as an empty one; exists() tells them apart.
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace zt
