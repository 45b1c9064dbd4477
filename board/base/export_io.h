// The seam to a USB stick: every write of the export file goes through it,
// so that a test can make the stick fail under the export as a pulled stick
// does. The poller holds the one it hands to each archive process it starts.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

struct ExportIo {
    ssize_t (*write)(int fd, const void* buf, size_t len) = ::write;
};
