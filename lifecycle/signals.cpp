#include "lifecycle/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/syserr.h"

namespace lifecycle {

namespace {

// What a captured signal had before the capture, to give back at release.
struct Saved {
    int sig;
    struct sigaction action;
};

// Forgets every pending instance of saved's signals without delivering one,
// then gives back their actions and their place in the signal mask.
void release(const std::vector<Saved>& saved, const sigset_t& oldMask, int fd) {
    struct sigaction ignore {};

    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigset_t unblock;
    sigemptyset(&unblock);
    for (const Saved& s : saved) {
        // Ignoring a signal discards it where it is pending; merely
        // unblocking would deliver it now, after the orderly stop.
        sigaction(s.sig, &ignore, nullptr);
        if (sigismember(&oldMask, s.sig) == 0) {
            sigaddset(&unblock, s.sig);
        }
    }
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    for (const Saved& s : saved) {
        sigaction(s.sig, &s.action, nullptr);
    }
    close(fd);
}

}  // namespace

bool StopNotification::fired() const {
    pollfd p{fd_, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & POLLIN) != 0;
}

std::expected<SignalCapture, Error> captureSignals(std::initializer_list<int> sigs) {
    std::vector<Saved> saved;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : sigs) {
        Saved s{sig, {}};
        sigaction(sig, nullptr, &s.action);
        saved.push_back(s);
        sigaddset(&set, sig);
    }
    // Blocked here, before any thread exists, the signals stay blocked in
    // every thread started later, so none of them can end the process.
    sigset_t oldMask;
    pthread_sigmask(SIG_BLOCK, &set, &oldMask);
    // The descriptor is never read: a pending signal keeps it readable,
    // which makes the notification one-shot and later arrivals invisible.
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        Error err(std::string("signalfd: ") + systemText(errno));
        // No action was changed yet, so giving back the mask undoes it all.
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        return std::unexpected(err);
    }
    auto stop = [saved = std::move(saved), oldMask, fd] { release(saved, oldMask, fd); };
    return SignalCapture{StopNotification(fd), stop};
}

}  // namespace lifecycle
