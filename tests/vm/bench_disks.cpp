/*
 * The image functions build command lines for host tools, pass them to run_program and go by the
 * exit status, the standard output or both. Images are plain files named by path, and no state is
 * kept between calls. Staging and command files sit beside the image under its name plus a suffix,
 * so two calls must not write the same image at once.
 */
#include "bench_disks.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "bench_vm.h"

namespace zv {

int run_program(const std::vector<std::string>& argv, std::string* out) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy, so the program keeps its standard output while
        // both original pipe ends close at exec.
        dup2(pipefd[1], 1);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) dup2(null, 0);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    // With this write end still open, the read below would never see the end of the stream.
    // Draining before waitpid matters too: a program whose output overfills the pipe would block
    // and never exit.
    close(pipefd[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    if (out != nullptr) *out = got;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool make_home_image(const std::string& path, int mb) {
    const std::string dir = path + ".d";
    std::string ignored;
    run_program({"rm", "-rf", dir, path}, &ignored);
    if (run_program({"mkdir", "-p", dir}) != 0) return false;
    if (run_program({"tar", "-xf", image_dir() + "/home.tar", "-C", dir}) != 0) return false;
    if (run_program({"truncate", "-s", std::to_string(mb) + "M", path}) != 0) return false;
    const bool made = run_program({"mkfs.ext4", "-q", "-F", "-d", dir, path}) == 0;
    run_program({"rm", "-rf", dir}, &ignored);
    return made;
}

bool make_stick_image(const std::string& path, int mb) {
    // mkfs.vfat -C creates the file itself and refuses an existing one. Its size is in 1 KiB
    // blocks, so 32 MiB is 32768.
    unlink(path.c_str());
    return run_program({"mkfs.vfat", "-C", path, std::to_string(mb * 1024)}, nullptr) == 0;
}

std::string stick_file(const std::string& image, const std::string& path, bool* found) {
    std::string out;
    const bool ok = run_program({"mtype", "-i", image, "::" + path}, &out) == 0;
    if (found != nullptr) *found = ok;
    return ok ? out : "";
}

std::string stick_listing(const std::string& image) {
    std::string out;
    run_program({"mdir", "-/", "-b", "-i", image, "::/"}, &out);
    return out;
}

std::string home_file(const std::string& image, const std::string& path, bool* found) {
    // debugfs says nothing on its standard output for a file it cannot find.
    std::string out;
    const bool ok = run_program({"debugfs", "-R", "stat " + path, image}, &out) == 0 && !out.empty();
    std::string text;
    if (ok) run_program({"debugfs", "-R", "cat " + path, image}, &text);
    if (found != nullptr) *found = ok;
    return text;
}

bool put_home_file(const std::string& image, const std::string& path, const std::string& text) {
    const std::string local = image + ".put", commands = image + ".cmds";
    {
        std::ofstream(local, std::ios::binary) << text;
        std::ofstream cmds(commands);
        // For /a/b/c this writes mkdir /a, then mkdir /a/b; starting at 1 passes over the leading
        // slash.
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            cmds << "mkdir " << path.substr(0, slash) << "\n";
        // debugfs does not write over an existing name, so the old file goes first.
        cmds << "rm " << path << "\n" << "write " << local << " " << path << "\n";
    }
    std::string ignored;
    run_program({"debugfs", "-w", "-f", commands, image}, &ignored);
    unlink(local.c_str());
    unlink(commands.c_str());
    bool found = false;
    // The read-back decides, not debugfs's status. found tells an empty file from a missing one,
    // as both read as "".
    return home_file(image, path, &found) == text && found;
}

std::string home_logs(const std::string& image) {
    // One entry a line: /inode/mode/uid/gid/name/size/
    std::string listing, all;
    run_program({"debugfs", "-R", "ls -p /SYS_LOGS", image}, &listing);
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '/');) f.push_back(x);
        // The line /12/100644/0/0/messages/345/ splits into an empty f[0], mode f[2] and name
        // f[5]. An octal mode starting with 100 is a regular file, so directories drop out.
        if (f.size() < 6 || f[2].rfind("100", 0) != 0) continue;
        const std::string& name = f[5];
        if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".gz") == 0) continue;
        all += home_file(image, "/SYS_LOGS/" + name);
    }
    return all;
}

int check_home_image(const std::string& image, std::string* output) {
    std::string out;
    const int rc = run_program({"e2fsck", "-fy", image}, &out);
    if (output != nullptr) *output = out;
    return rc;
}

}  // namespace zv
