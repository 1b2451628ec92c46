// The loop's side of the shed policy: making room at the cap and in the
// pool by closing the connections the policy names.
#include <sys/socket.h>

#include "net/loop.h"
#include "net/shedpolicy.h"

namespace net {

bool Loop::shed(bool poolShort) {
    Slot* s = nullptr;
    // A second look, when the first found none: looking may have changed
    // the ranks, or closed a connection.
    for (int look = 0; look < 2 && s == nullptr; ++look) {
        ShedState st{.open = static_cast<size_t>(cfg_.open->load(std::memory_order_relaxed)),
                     .cap = cfg_.plan.maxConns,
                     .poolShort = poolShort};
        for (size_t r = 0; r < rankCount; ++r) {
            st.ranked[r] = table_.count(static_cast<Rank>(r));
        }
        std::optional<Rank> r = decideShed(st);
        if (!r) {
            return false;
        }
        s = victim(*r, poolShort && st.open <= st.cap);
    }
    if (s == nullptr) {
        return false;
    }
    // A reset frees the socket's buffers at once; a plain close would leave
    // the kernel holding unsent replies for a client that does not read.
    linger now{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    closeConn(s);
    return true;
}

// The oldest connection of rank r, or null. An idle connection that has
// served a request since it was ranked goes to the back instead, once: the
// first idle one left has been idle longest. A silent one is read first, as
// its request may have come since it was accepted: only one still silent
// goes, so that a fresh probe is answered, not closed. For the pool, only a
// connection whose replies hold some of it.
Slot* Loop::victim(Rank r, bool forPool) {
    if (r == Rank::silent) {
        for (size_t n = table_.count(r); n > 0; --n) {
            Slot* s = table_.oldest(r);
            onReadable(s, 0);
            if (s->fd >= 0 && s->rank == Rank::silent) {
                return s;
            }
        }
        return nullptr;
    }
    if (r == Rank::idle) {
        for (size_t n = table_.count(r); n > 0; --n) {
            Slot* s = table_.oldest(r);
            if (s->rankedHeads == s->c.headsDone()) {
                return s;
            }
            s->rankedHeads = s->c.headsDone();
            table_.rank(s, r, true);
        }
        return table_.oldest(r);
    }
    Slot* s = table_.oldest(r);
    while (forPool && s != nullptr && s->acct.held <= readLimits_.freeBytes) {
        s = ConnTable<Slot>::next(s);
    }
    return s;
}

}  // namespace net
