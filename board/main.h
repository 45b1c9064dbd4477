// Process-wide state of zrn_board and the start-up, main loop and fatal stop.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

inline constexpr const char* SOFT_VERSION_TEXT = "1.0.12";
inline constexpr const char* START_LINE_TEXT = "ZRN-01 log started ";
inline constexpr int MSG_TEXT_SIZE = 4000;

struct BoardMsg {
    long mtype;
    char mtext[MSG_TEXT_SIZE];
};

extern std::string home;  // empty, or a directory path ending in '/'
extern uint32_t work_mode;  // bit 0: diagnostics ("-d")
extern FILE* LogFd;
extern sem_t* sem2;  // write gate
extern int to_monitor_fifo;
extern int from_master_fifo;
extern uint16_t incorrect_time_flag;
extern int32_t time_type;
extern int32_t setup_complete;
extern key_t ipckey;
extern int32_t mq_id;
extern BoardMsg mymsg;
extern int32_t received;
extern int32_t retNportpin;

// Fatal stop: logged, exit status `code`. Never returns.
[[noreturn]] void EXIT(int code);
void start_head_print();

// The 24-character local time with its newline, as ctime gives it.
const char* time_text(time_t t);

// The whole of zrn_board: start-up, then the endless loop.
int zrn_board_main(int argc, char** argv);

// At most one waiting message from the poller into mymsg, without waiting.
void receive_board_message();
// One pass of the board process's loop.
void main_loop_pass();

// The jobs the loop and the start-up call into.
int modbus_slave_job();
int master_connection_job();
int server_job();
int ModbusDaemonStart();
