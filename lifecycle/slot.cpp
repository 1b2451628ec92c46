/*
 * Creates, signals and closes the eventfd whose non-zero counter tells a slot's reader that a
 * value is in.
 */
#include "lifecycle/slot.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/syserr.h"

namespace lifecycle {

std::expected<int, Error> SlotCore::openFd() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(Error(std::string("eventfd: ") + systemText(errno)));
    }
    return fd;
}

SlotCore::~SlotCore() {
    close(fd_);
}

void SlotCore::signal() {
    const uint64_t one = 1;
    ssize_t n;
    // Only an interrupted write is retried; a full counter is already readable.
    do {
        n = write(fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

}  // namespace lifecycle
