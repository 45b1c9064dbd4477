// Arbitrary frames and requests through the register-map update operations,
// under every register window.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/register_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    DataRegs[DW_SU_TYPE] = data[0] % 6;
    DataRegs[DW_PROTOCOL] = data[1] % 5;
    const int n = static_cast<int8_t>(data[2]);  // register count, negative too
    const uint8_t op = data[3] % 4;
    // An exact-size copy, so any read past the frame is caught.
    const std::vector<uint8_t> frame(data + 4, data + size);
    const int len = static_cast<int>(frame.size());
    static RegisterPools pools;
    switch (op) {
        case 0: update_input_regs(pools, len, frame.data()); break;
        case 1: update_holding_regs(pools, len, frame.data()); break;
        case 2: update_holding_regs2(pools, n, frame.data(), len); break;
        case 3: update_2b_regs(pools, len, frame.data()); break;
    }
    uint16_t v = 0;
    own_block_read(0xF000u + data[2] % 0x20u, v);
    return 0;
}
