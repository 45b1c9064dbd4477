#include "base/register_map.h"

#include "rtu/frame.h"

std::array<uint16_t, DATA_WORDS> DataRegs{};

const RegLayout* current_layout() { return reg_layout(DataRegs[DW_SU_TYPE], DataRegs[DW_PROTOCOL]); }

RegWindow reg_window() {
    const RegLayout* l = current_layout();
    return l == nullptr ? RegWindow::None : l->window;
}

int input_base() {
    const RegLayout* l = current_layout();
    return l == nullptr ? 0 : l->input_base;
}

int holding_base() {
    const RegLayout* l = current_layout();
    return l == nullptr ? 0 : l->holding_base;
}

void init_regs() {
    for (int w = 0; w < DESC_WORDS; ++w) {
        DataRegs[w] = (DataDesc[w].flags & DESC_LOAD_START) ? DataDesc[w].start : 0;
        // No descriptor asks for a value from the settings file today.
    }
    DataRegs[DW_SOFTWARE_VERSION] = SOFTWARE_VERSION;
    DataRegs[DW_CONNECTION] = 0;
    DataRegs[DW_STATUS] |= 1;
}

void data_rate_set() {
    DataRegs[DW_DEVICE_SPEED] = 5;
    DataRegs[DW_SCADA_SPEED] = 0xFFFF;
}

void clear_pools(RegisterPools& pools) { pools = RegisterPools{}; }

namespace {

void update_block(std::array<uint16_t, POOL_SIZE>& pool, HeldMarks& marks, int base, int len, const uint8_t* frame) {
    // Shorter frames carry no register, and the start field would lie before the frame.
    if (frame == nullptr || len < 7) return;
    // A count byte that disagrees with the frame's length: not a block as the
    // SU sent it, and its registers would be someone else's bytes.
    if (frame[2] != len - 7 || frame[2] % 2 != 0) return;
    const int start = frame[len - 4] * 256 + frame[len - 3] - base;
    const int count = (len - 7) / 2;
    if (start < 0 || start + count > POOL_SIZE) return;
    if (marks.base != base) {
        marks.held.reset();
        marks.base = base;
    }
    for (int j = 0; j < count; ++j) {
        pool[start + j] = static_cast<uint16_t>(frame[3 + 2 * j] * 256 + frame[4 + 2 * j]);
        marks.held.set(static_cast<size_t>(start + j));
    }
}

bool all_held(const HeldMarks& marks, int base, int index, int count) {
    if (marks.base != base || index < 0 || count < 0 || index + count > POOL_SIZE) return false;
    for (int j = 0; j < count; ++j)
        if (!marks.held.test(static_cast<size_t>(index + j))) return false;
    return true;
}

}  // namespace

void update_input_regs(RegisterPools& pools, int len, const uint8_t* frame) {
    update_block(pools.Input_Regs_Pull, pools.input_held, input_base(), len, frame);
}

void update_holding_regs(RegisterPools& pools, int len, const uint8_t* frame) {
    update_block(pools.Holding_Regs_Pull, pools.holding_held, holding_base(), len, frame);
}

bool input_regs_held(const RegisterPools& pools, int index, int count) {
    return all_held(pools.input_held, input_base(), index, count);
}

bool holding_regs_held(const RegisterPools& pools, int index, int count) {
    return all_held(pools.holding_held, holding_base(), index, count);
}

void update_holding_regs2(RegisterPools& pools, int n, const uint8_t* request, int req_len) {
    if (request == nullptr || n <= 0 || req_len < 4) return;
    const int start = request[2] * 256 + request[3] - holding_base();
    if (start < 0 || start + n > POOL_SIZE) return;
    const int data = request[1] == FN_WRITE_REGISTERS ? 7 : 4;
    if (data + 2 * n > req_len) return;
    for (int j = 0; j < n; ++j)
        pools.Holding_Regs_Pull[start + j] = static_cast<uint16_t>(request[data + 2 * j] * 256 + request[data + 2 * j + 1]);
}

void update_2b_regs(RegisterPools& pools, int len, const uint8_t* frame) {
    if (frame == nullptr || len < 0 || len > POOL_SIZE - 2) return;
    pools.Regs_2b_Pull[0] = static_cast<uint8_t>(len / 256);
    pools.Regs_2b_Pull[1] = static_cast<uint8_t>(len % 256);
    for (int i = 0; i < len; ++i) pools.Regs_2b_Pull[2 + i] = frame[i];
}

namespace {

// DataRegs word behind each own-block address; negative: -(constant shown).
constexpr std::array<int, 16> OWN_BLOCK = {
    DW_BOARD_WORD_0, DW_BOARD_WORD_1, DW_SOFTWARE_VERSION, DW_DEVICE_SPEED, DW_SCADA_SPEED, DW_SU_YEAR,
    DW_SU_MONTH_DAY, DW_SU_HOUR,      DW_SU_MIN_SEC,       DW_CONNECTION,   DW_STATUS,      -11,
    DW_POLL_FAILURES, DW_SU_ADDRESS,  -14,                 -15};

}  // namespace

bool own_block_read(unsigned address, uint16_t& value) {
    if (address < OWN_BLOCK_FIRST || address > OWN_BLOCK_LAST) return false;
    const int w = OWN_BLOCK[address - OWN_BLOCK_FIRST];
    value = w < 0 ? static_cast<uint16_t>(-w) : DataRegs[w];
    return true;
}

bool own_block_write(unsigned address, uint16_t value) {
    if (address < OWN_BLOCK_FIRST || address > OWN_BLOCK_LAST) return false;
    const int w = OWN_BLOCK[address - OWN_BLOCK_FIRST];
    // The connection state is the poller's word: written 0 it would make the
    // board drop every request for good (the poller reports it only when the
    // SU is found or lost), written 1 it would serve stale data as live.
    if (w < 0 || w == DW_CONNECTION) return false;
    DataRegs[w] = value;
    return true;
}
