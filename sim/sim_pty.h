// A pseudo-terminal standing in for a serial line: the master side is the far
// end of the line, the slave side is where the program under test expects its
// device. The simulated SU, the test rig and the latency bench all stand their
// lines up with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zsim {

class Pty {
public:
    // Opens a pseudo-terminal in raw mode and, when link is not empty,
    // symlinks its slave there (replacing whatever was at that name).
    // Throws std::runtime_error naming the step that failed (errno tells why).
    explicit Pty(const std::string& link = "");
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    const std::string& slave_name() const { return slave_name_; }
    // The slave descriptor held open for the object's life: the master never
    // reads EIO however often the program closes and reopens its end, and the
    // line's settings (the speed the program chose) can be read through it.
    int held_slave() const { return slave_; }

    void send(const std::vector<uint8_t>& bytes) const;
    // Reads whatever arrives until `quiet_ms` pass without a byte (or total_ms).
    std::vector<uint8_t> receive(int quiet_ms = 100, int total_ms = 2000) const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
};

}  // namespace zsim
