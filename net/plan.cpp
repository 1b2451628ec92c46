#include "net/plan.h"

#include <algorithm>

namespace net {

Plan planFor(const Limits& lim, const Costs& c) {
    Plan p;
    if (lim.descriptors != 0) {
        p.maxConns =
            lim.descriptors > c.ownDescriptors + 1 ? lim.descriptors - c.ownDescriptors : 1;
    }
    if (lim.memory == 0) {
        return p;
    }
    p.freeBytes = boxFreeBytes;
    p.sendBuffer = boxSocketBuffer;
    p.receiveBuffer = boxSocketBuffer;
    p.reservedReceiveBuffer = boxReservedReceiveBuffer;
    uint64_t usable = lim.memory / shareDen * shareNum;
    uint64_t room = usable > c.base ? usable - c.base : 0;
    // Without room for one head's reservation a big head could never be
    // answered: a box that small gets it all the same.
    p.pool = static_cast<size_t>(std::clamp<uint64_t>(room / 4, minPool, Budget::defaultShared));
    uint64_t taken = p.pool + reservedQueuesCost(p.pool) + makingCost;
    uint64_t rest = room > taken ? room - taken : 0;
    uint64_t conns = std::max<uint64_t>(minConns, rest / connectionCost(c));
    p.maxConns = static_cast<size_t>(std::min<uint64_t>(p.maxConns, conns));
    return p;
}

}  // namespace net
