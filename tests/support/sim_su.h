// The simulated SU (zrn_su_sim) on the device line of a test's simulation
// root: started, steered through its control FIFO, and read back from its
// request log.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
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
