#pragma once

#include <cstddef>
#include <cstdint>

namespace net {

// The sizes the read policy works with.
struct ReadLimits {
    size_t freeBytes = 0;  // a connection's part that needs no reservation
    size_t headBytes = 0;  // buffer space a reservation gives: a whole head at the limit
    size_t bigRead = 0;    // the most one read takes
    size_t batchWork = 0;  // work one batch of events does before others get their turn
};

// What the loop knows when a connection reading a head may read.
struct ReadState {
    bool hangup = false;          // epoll reported a reset or both sides shut
    bool turn = false;            // taken from the deferred queue: its turn has come
    bool othersDeferred = false;  // connections wait in the deferred queue
    bool reserved = false;        // holds a reservation for its head
    bool grantable = false;       // a reservation asked for now would be granted
    size_t work = 0;              // work done in this batch so far
    size_t buffered = 0;          // bytes of the head already held
    // Whether one whole head waits with nothing behind it (wholeHead) or not.
    enum class Peek : uint8_t { unknown, wholeHead, partHead } peek = Peek::unknown;
};

enum class ReadAction : uint8_t {
    read,     // read up to bytes
    peek,     // look whether one whole head waits, alone, then ask again
    defer,    // wait in the deferred queue for a later batch
    reserve,  // take a reservation for the head, then read up to bytes
    wait,     // wait in the reserving queue, unread, until a reservation is granted
    close,    // no reply can reach the client
};

struct ReadStep {
    ReadAction action = ReadAction::read;
    size_t bytes = 0;
};

// Decides what a connection reading a head does now. Connections that go on
// with a head take turns once a batch has done its work, or while others
// wait their turn; one that starts a head then is read only if one whole head
// waits with nothing behind it, which is answered from the read and costs
// nothing to hold. A head
// that fills the free part needs a reservation, asked for in order and
// granted first come, first served. Without one, a connection reads at most
// half of its free part while it holds less than half, so that the replies to
// what it reads have the other half.
[[gnu::always_inline]] inline ReadStep decideRead(const ReadState& st, const ReadLimits& lim) {
    if (st.hangup) {
        return {ReadAction::close, 0};
    }
    bool spent = !st.turn && st.work >= lim.batchWork;
    if (st.buffered > 0 && !st.turn && (spent || st.othersDeferred)) {
        return {ReadAction::defer, 0};
    }
    if (st.buffered == 0 && spent) {
        switch (st.peek) {
        case ReadState::Peek::unknown:
            return {ReadAction::peek, 0};
        case ReadState::Peek::partHead:
            return {ReadAction::defer, 0};
        case ReadState::Peek::wholeHead:
            return {ReadAction::read, lim.freeBytes};
        }
    }
    if (st.reserved) {
        size_t left = lim.headBytes > st.buffered ? lim.headBytes - st.buffered : 1;
        return {ReadAction::read, left < lim.bigRead ? left : lim.bigRead};
    }
    if (st.buffered >= lim.freeBytes) {
        size_t left = lim.headBytes > st.buffered ? lim.headBytes - st.buffered : 1;
        return {st.grantable ? ReadAction::reserve : ReadAction::wait,
                left < lim.bigRead ? left : lim.bigRead};
    }
    if (st.buffered < lim.freeBytes / 2) {
        return {ReadAction::read, lim.freeBytes / 2};
    }
    return {ReadAction::read, lim.freeBytes - st.buffered};
}

// The usual case: a head starts, in a batch with work to spare, on a
// connection that waits in no queue, and epoll reported nothing but input.
// decideRead then reads half the free part, or more if the connection holds a
// reservation; the loop asks this first, as it costs less than gathering the
// whole state.
[[gnu::always_inline]] inline bool plainStart(bool inputOnly, bool queued, size_t buffered,
                                              size_t work, const ReadLimits& lim) {
    return inputOnly && !queued && buffered == 0 && work < lim.batchWork;
}

}  // namespace net
