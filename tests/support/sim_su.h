// The simulated SU (zrn_su_sim) on the device line of a test's simulation
// root: started, steered through its control FIFO, and read back from its
// request log, and its archives read back from the files it keeps beside the
// log: records.txt (every record it made, oldest first, as the board's
// measurement archive holds it), fast.txt (the fast archive's text) and status
// (identification word 2, the archive status the board wrote there), and ring
// (the records it made and those of them not yet taken).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "sim_root.h"

namespace zt {

struct SuRequest {
    double ms = 0;               // since the SU started
    std::vector<uint8_t> bytes;  // the request as received, CRC included
    std::string outcome;         // "answered 47 bytes: ...", "no answer: ...", "silent: ..."
    bool answered() const { return outcome.rfind("answered", 0) == 0; }
};

class SimSu {
public:
    // Links the SU at root/dev/ttyS2; `args` are zrn_su_sim options.
    SimSu(const SimRoot& root, const std::vector<std::string>& args, const std::vector<std::string>& env = {})
        : dir_(root.path("su")) {
        proc_ = std::make_unique<Process>(std::string(ZRN_BIN_DIR) + "/zrn_su_sim", args, root.dir(), root.dir(), env);
        ready_ = proc_->wait_for_output("SU ready");
    }
    bool ready() const { return ready_; }
    Process& process() { return *proc_; }

    std::vector<SuRequest> requests() const {
        std::vector<SuRequest> out;
        std::istringstream in(read_file(dir_ + "/requests.log"));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            const size_t bar = line.find(" | ");
            if (bar == std::string::npos) continue;
            SuRequest r;
            std::istringstream head(line.substr(0, bar));
            head >> r.ms;
            for (std::string b; head >> b;) r.bytes.push_back(static_cast<uint8_t>(std::strtoul(b.c_str(), nullptr, 16)));
            r.outcome = line.substr(bar + 3);
            out.push_back(r);
        }
        return out;
    }

    // Every record the SU made, oldest first: 4R characters each, register 0
    // as "0000", exactly what the board appends to its measurement archive.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir_ + "/records.txt"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    }
    // The text of records [from, to) joined, as the board's archive file holds them.
    std::string records_text(size_t from, size_t to) const {
        const auto all = records();
        std::string s;
        for (size_t i = from; i < to && i < all.size(); ++i) s += all[i];
        return s;
    }
    std::string fast_text() const { return read_file(dir_ + "/fast.txt"); }
    // Identification word 2 as the board last left it, -1 before the SU started.
    int archive_status() const {
        const std::string s = read_file(dir_ + "/status");
        return s.empty() ? -1 : std::atoi(s.c_str());
    }
    // The count of records the SU made and of those not yet taken by the
    // board ({-1, -1} before it says).
    std::pair<long, long> ring() const {
        std::istringstream in(read_file(dir_ + "/ring"));
        long made = -1, fresh = -1;
        in >> made >> fresh;
        return {made, fresh};
    }
    const std::string& dir() const { return dir_; }

    // Sends one control command and waits until the SU has taken it.
    bool command(const std::string& line) {
        const int fd = open((dir_ + "/control").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        const std::string text = line + "\n";
        const bool sent = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return sent && eventually([&] { return read_file(dir_ + "/requests.log").find("# " + line + "\n") != std::string::npos; });
    }

private:
    std::string dir_;
    std::unique_ptr<Process> proc_;
    bool ready_ = false;
};

}  // namespace zt
