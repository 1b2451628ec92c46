#include "lifecycle/slot.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "base/logline.h"
#include "base/syserr.h"

namespace lifecycle {

SlotCore::SlotCore() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) {
        logFatal(Error(std::string("eventfd: ") + systemText(errno)));
    }
}

SlotCore::~SlotCore() {
    close(fd_);
}

void SlotCore::signal() {
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = write(fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

size_t waitFirst(std::initializer_list<int> fds) {
    std::vector<pollfd> polled;
    for (int fd : fds) {
        polled.push_back(pollfd{fd, POLLIN, 0});
    }
    int n;
    do {
        n = poll(polled.data(), polled.size(), -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        logFatal(Error(std::string("poll: ") + systemText(errno)));
    }
    std::vector<size_t> ready;
    for (size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents != 0) {
            ready.push_back(i);
        }
    }
    // A fair pick, so that no event starves another that is always ready.
    thread_local std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^
                                       static_cast<unsigned>(::time(nullptr)));
    return ready[pick() % ready.size()];
}

}  // namespace lifecycle
