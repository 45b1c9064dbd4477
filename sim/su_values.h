// What the simulated SU holds in a register nobody wrote or configured, so a
// test can tell what a read must bring without asking the SU: holding
// register r holds 0x3000 + r, input register r 0x4000 + r, settings register
// r 0x5000 + r (all modulo 65536).
#pragma once

#include <cstdint>

namespace zsim {

constexpr uint16_t su_holding(unsigned r) { return static_cast<uint16_t>(0x3000 + r); }
constexpr uint16_t su_input(unsigned r) { return static_cast<uint16_t>(0x4000 + r); }
constexpr uint16_t su_settings(unsigned r) { return static_cast<uint16_t>(0x5000 + r); }
// By the function that reads it: 3 holding, 4 input.
constexpr uint16_t su_register(uint8_t fn, unsigned r) { return fn == 3 ? su_holding(r) : su_input(r); }

}  // namespace zsim
