// A pseudo-terminal standing in for a serial line: the master side is the far
// end of the line, the slave side is linked where the program expects its device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zt {

class Pty {
public:
    // Opens a pseudo-terminal (raw) and, when link is not empty, symlinks its slave there.
    explicit Pty(const std::string& link = "");
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    const std::string& slave_name() const { return slave_name_; }
    // The slave descriptor this object holds open so the master never reads EIO.
    int held_slave() const { return slave_; }

    void send(const std::vector<uint8_t>& bytes) const;
    // Reads whatever arrives until `quiet_ms` pass without a byte (or total_ms).
    std::vector<uint8_t> receive(int quiet_ms = 100, int total_ms = 2000) const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
};

// Appends the Modbus CRC (low byte first).
std::vector<uint8_t> with_crc(std::vector<uint8_t> frame);

}  // namespace zt
