#pragma once

#include <algorithm>
#include <cstddef>

namespace net {

// The bytes that the connections of one loop buffer together: the heads they
// are reading, what they keep of a request whose body they discard, and the
// replies their clients have not taken yet. Every figure is in bytes of
// buffer space held, used or not, so that a grant and its charge are the same
// thing.
//
// Each connection holds up to freeBytes without asking, since ordinary heads
// and replies are far smaller. What it holds beyond that is charged to one
// shared pool, and so is a reservation: room set aside for a head that has
// outgrown its free part, so that the head can always finish once it starts
// to grow. A connection's charge is the larger of its reservation and what it
// holds beyond its free part.
//
// The bound: the loop reads into a connection only what its free part or its
// reservation leaves room for, and grants a reservation only from room the
// pool has. Replies are written only while their connection has room left,
// and always at least one, so that every connection makes progress. So what
// N connections hold stays within
//
//     sharedBytes + N * freeBytes
//         + for each connection whose client is not reading, the one reply
//           that was being written when its room ran out
//         + the part of a reply beyond the reservation of the head it answers.
//
// A reservation holder can always finish its head, as nothing else takes its
// room; reservations are granted first come, first served.
//
// The plan (net/plan.h) sizes the pool and the free part to the box the
// process runs in, counting that bound with the rest of what a connection
// costs; the defaults are those of no box.
class Budget {
public:
    static constexpr size_t defaultShared = size_t{64} << 20;
    static constexpr size_t defaultFree = size_t{16} << 10;

    // Giving memory back costs time in proportion to it, so a busy loop does
    // it in steps of about this much, and an idle one once this much is free.
    static constexpr size_t trimStep = size_t{4} << 20;
    static constexpr size_t idleTrimStep = size_t{64} << 10;

    // What one connection holds and has reserved.
    struct Account {
        size_t held = 0;
        size_t reserved = 0;
    };

    explicit Budget(size_t sharedBytes = defaultShared, size_t freeBytes = defaultFree)
        : shared_(sharedBytes), free_(freeBytes) {}

    size_t freeBytes() const { return free_; }

    // How many more bytes a may hold once it holds `extra` beyond what was
    // recorded: what is left of its free part and its reservation, plus
    // `pool` bytes of the pool's room (at most room()).
    size_t allowance(const Account& a, size_t extra, size_t pool) const {
        size_t own = free_ + a.reserved;
        size_t held = a.held + extra;
        return (held < own ? own - held : 0) + std::min(pool, room());
    }

    // Records that a now holds `now` bytes. Nothing changes when a held as
    // much before, as most connections never hold more than their free part.
    [[gnu::always_inline]] void hold(Account& a, size_t now) {
        if (now != a.held) {
            change(a, {now, a.reserved});
        }
    }

    // True when reserving `bytes` for a fits in the room the pool has.
    bool canReserve(const Account& a, size_t bytes) const {
        return charge({a.held, std::max(a.reserved, bytes)}) - charge(a) <= room();
    }

    // Sets `bytes` of the pool aside for a; false, with nothing taken, when
    // the pool has not the room.
    bool reserve(Account& a, size_t bytes);

    // Gives a's reservation back, if it has one; a goes on paying for what
    // it holds beyond its free part.
    [[gnu::always_inline]] void release(Account& a) {
        if (a.reserved != 0) {
            change(a, {a.held, 0});
        }
    }

    // Room the pool has left.
    size_t room() const { return charged_ < shared_ ? shared_ - charged_ : 0; }

    // True when the bytes held have fallen by trimStep, or by idleTrimStep
    // for a loop that is about to wait, since their last peak: the freed
    // memory is then worth giving back.
    bool trimDue(bool idle = false) const {
        return peak_ - total_ >= (idle ? idleTrimStep : trimStep);
    }

    // Records that freed memory has been given back: the next trim is due
    // once as much again has been freed.
    void trimmed() { peak_ = total_; }

    // Records that bytes held outside the buffers, such as the records of
    // connections, have been freed: they count toward the next trim.
    void freedElsewhere(size_t bytes) { peak_ += bytes; }

private:
    size_t charge(const Account& a) const {
        return std::max(a.reserved, a.held > free_ ? a.held - free_ : 0);
    }

    // Moves a to b in the figures; b becomes a's new value.
    void change(Account& a, Account b);

    size_t shared_;
    size_t free_;
    size_t charged_ = 0;  // the pool in use
    size_t total_ = 0;    // every byte held
    size_t peak_ = 0;     // the most held since the last trim
};

}  // namespace net
