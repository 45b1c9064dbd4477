/* Preloaded into the board (LD_PRELOAD) for the differential run: the machine
 * it asks has 1 MB of free memory, so that its check of free memory at the
 * minute step asks for the reboot it makes when memory runs out. Nothing else
 * of the program changes. */
#include <string.h>
#include <sys/sysinfo.h>

int sysinfo(struct sysinfo *info) {
    memset(info, 0, sizeof *info);
    info->totalram = 64UL * 1024 * 1024;
    info->freeram = 1024UL * 1024;
    info->mem_unit = 1;
    info->procs = 1;
    return 0;
}
