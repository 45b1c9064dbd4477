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
    const key_t key = ftok(key_file.c_str(), 42);
    if (key == -1) return;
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
}

SimRoot::~SimRoot() {
    // The queue outlives the board that made it and is found only through its
    // key file's inode, so it goes before the tree does.
    remove_board_queue(path("tmp/settings"));
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void SimRoot::add_standin(const std::string& name, int status, const std::string& extra) {
    const std::string file = path("bin/" + name);
    std::ofstream out(file);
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
    fs::copy_file(std::string(ZRN_BIN_DIR) + "/" + program, dst, fs::copy_options::overwrite_existing);
    return dst;
}

void SimRoot::activate() const { setenv("ZRN_ROOT", dir_.c_str(), 1); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace zt
