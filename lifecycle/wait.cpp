/*
 * Blocks in poll with no timeout and picks among the descriptors that came back with an event.
 */
#include "lifecycle/wait.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "base/syserr.h"

namespace lifecycle {

std::expected<size_t, Error> waitFirst(std::initializer_list<int> fds) {
    std::vector<pollfd> polled;
    for (int fd : fds) {
        polled.push_back(pollfd{fd, POLLIN, 0});
    }
    int n;
    do {
        n = poll(polled.data(), polled.size(), -1);
    } while (n < 0 && errno == EINTR);
    // From here on poll has reported an event, as it waits without a timeout, so ready cannot end
    // up empty and the modulo below never divides by zero.
    if (n < 0) {
        return std::unexpected(Error(std::string("poll: ") + systemText(errno)));
    }
    std::vector<size_t> ready;
    for (size_t i = 0; i < polled.size(); ++i) {
        // A hang-up or error counts too, though only POLLIN was asked for.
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
