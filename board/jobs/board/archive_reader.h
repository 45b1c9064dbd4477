// The archive as the SCADA link serves it: numbered blocks of fixed-size
// records, read from the archive files and the last settings message.
#pragma once

#include <cstdint>
#include <span>

#include "base/archive_files.h"
#include "jobs/board/board_process.h"

// The board process's receive: at most one waiting board message into
// mymsg, its result into received.
void receive_board_message(BoardProcess& board);

uint16_t get_arch_blocks_number();
uint32_t get_arch_block_size(BoardProcess& board, uint16_t block);
uint16_t get_blocks_record_size(uint16_t block);
uint32_t get_mearsure_file_size();
uint32_t get_fast_arch_file_size();
uint32_t FindIndexInBlock(uint16_t block, uint8_t k1, uint8_t k2, uint8_t k3, uint8_t k4, uint8_t k5, uint8_t k6);
// Writes the records at the start of out (which has one byte to spare after
// them); the number of data bytes written.
uint32_t get_arch_data(BoardProcess& board, uint16_t block, uint8_t parameter, uint32_t first, uint32_t count, std::span<uint8_t> out);
uint32_t ReadMeasureData(uint32_t first, std::span<uint8_t> out, uint32_t wanted);
uint32_t ReadFastData(uint32_t first, std::span<uint8_t> out, uint32_t wanted);
