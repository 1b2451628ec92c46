#pragma once

#include <algorithm>
#include <cstddef>

namespace net {

// The bytes that all connections of one loop may hold in their buffers
// together. Each connection holds up to freeBytes without asking, since
// ordinary heads are far smaller; what it holds beyond that comes out of one
// shared budget. The loop asks before each read and reports after it, so the
// buffers of any number of connections stay near sharedBytes plus freeBytes
// for each.
class Budget {
public:
    static constexpr size_t defaultShared = size_t{64} << 20;
    static constexpr size_t defaultFree = size_t{16} << 10;

    // Giving memory back costs time in proportion to it, so it is done in
    // steps of about this much.
    static constexpr size_t trimStep = size_t{4} << 20;

    explicit Budget(size_t sharedBytes = defaultShared, size_t freeBytes = defaultFree)
        : shared_(sharedBytes), free_(freeBytes) {}

    // How many bytes a connection that has buffered `have` bytes of a head
    // may read now, at most `most`: its own free part, then the shared room.
    // Zero means it must wait until bytes are freed.
    size_t allowance(size_t have, size_t most) const {
        size_t own = have < free_ ? free_ - have : 0;
        return std::min(most, own + room());
    }

    // Records that a connection's buffers changed from `was` to `now` bytes.
    void held(size_t was, size_t now);

    // Shared bytes not yet spent.
    size_t room() const { return charged_ < shared_ ? shared_ - charged_ : 0; }

    // True when the bytes held have fallen by trimStep since their last
    // peak: the freed memory is then worth giving back.
    bool trimDue() const { return peak_ - total_ >= trimStep; }

    // Records that freed memory has been given back: the next trim is due
    // once as much again has been freed.
    void trimmed() { peak_ = total_; }

private:
    size_t charge(size_t bytes) const { return bytes > free_ ? bytes - free_ : 0; }

    size_t shared_;
    size_t free_;
    size_t charged_ = 0;  // the shared part in use
    size_t total_ = 0;    // every byte held
    size_t peak_ = 0;     // the most held since the last trim
};

}  // namespace net
