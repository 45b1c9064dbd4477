/*
 * Records why the board restarts, in the log and on stdout, and then restarts it. The reason code
 * picks the message in two parallel switches, one for the log with a time text and one for the
 * console without it. The log streams are flushed and closed before the sync command runs, and
 * reboot comes last.
 */
#include "reboot.h"

#include <unistd.h>

#include <cstdio>

#include "channel.h"
#include "logs.h"
#include "main.h"
#include "platform.h"
#include "rs485.h"

namespace {

// Reason 6 with rs485_error_type 3, for example, gives "RS-485_1 initialization error.
// rs485_error_type = 3" and then the time text.
void log_reason(FILE* log, int16_t reason, const char* when) {
    switch (reason) {
        case REBOOT_NO_DEVICE: fprintf(log, "No response from device %s\n", when); break;
        case REBOOT_NO_RAM: fprintf(log, "No free RAM %s\n", when); break;
        case REBOOT_SEMAPHORE: fprintf(log, "Can not get the semaphore %s\n", when); break;
        case REBOOT_MASTER_CONNECTION:
            fprintf(log, "MB master connection error max = %d %s\n", modbus_master_absent_connection_counter_max, when);
            break;
        case REBOOT_RS485_2: fprintf(log, "RS-485_2 initialization error %s\n", when); break;
        case REBOOT_ASU_SILENT: fprintf(log, "ASU TP lose connection %s\n", when); break;
        case REBOOT_RS485_1:
            fprintf(log, "RS-485_1 initialization error. rs485_error_type = %d %s\n", rs485_error_type, when);
            break;
        // An unknown code adds no reason line; the command line is still logged and the restart
        // goes on.
        default: break;
    }
}

void print_reason(int16_t reason) {
    switch (reason) {
        case REBOOT_NO_DEVICE: printf("No response from device \n"); break;
        case REBOOT_NO_RAM: printf("No free RAM \n"); break;
        case REBOOT_SEMAPHORE: printf("Can not get the semaphore \n"); break;
        case REBOOT_MASTER_CONNECTION:
            printf("MB master connection error max = %d\n", modbus_master_absent_connection_counter_max);
            break;
        case REBOOT_RS485_2: printf("RS-485_2 initialization error \n"); break;
        case REBOOT_ASU_SILENT: printf("ASU TP lose connection \n"); break;
        case REBOOT_RS485_1: printf("RS-485_1 initialization error rs485_error_type = %d\n", rs485_error_type); break;
        default: break;
    }
}

}  // namespace

void reboot_board(int16_t reason) {
    const time_t t = plat::now();
    const char* when = time_text(t);
    printf("Command:  %s\n", "reboot");
    // The poller and the archive process hold a copy of the stream from their
    // fork, which may name a file set aside or compressed since: the reason
    // goes to the month's file as it is now, after what is still buffered.
    if (LogFd != nullptr) fflush(LogFd);
    FILE* current = open_current_log();
    // With neither stream available, only stdout gets the reason.
    FILE* log = current != nullptr ? current : LogFd;
    if (log != nullptr) {
        log_reason(log, reason, when);
        fprintf(log, "Command: %s %s\n", "reboot", when);
        fflush(log);
    }
    // Closes only the stream opened here; when LogFd stood in for it, the block below closes it,
    // so no stream is closed twice.
    if (current != nullptr) fclose(current);
    print_reason(reason);
    fflush(stdout);
    if (LogFd != nullptr) {
        fclose(LogFd);
        LogFd = nullptr;
    }
    // sync reaches only data already handed to the kernel, so the stdio buffers must be emptied
    // before this.
    const char* const sync_cmd[] = {"sync", nullptr};
    plat::run(sync_cmd);
    plat::sleep_s(5);
    const char* const reboot_cmd[] = {"reboot", nullptr};
    plat::run(reboot_cmd);
    fflush(stdout);
    // pause returns after a handled signal, so the loop keeps this function from returning while
    // the system goes down.
    for (;;) pause();
}
