#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace net {

// Where a connection stands: what it costs against what it gives. When room
// must be made, connections are closed in this order, the oldest of a rank
// first.
enum class Rank : uint8_t {
    stalled,    // its client does not take its replies
    lingering,  // its last reply is out; what the client still sends is dropped
    body,       // the body of its request is being read; nothing bounds how long
    idle,       // kept alive, waiting for its next request
    head,       // a head on its way, within its free part
    silent,     // has sent nothing yet: costs the least, and every probe starts so
    reserved,   // a head on its way with room set aside in the pool
    none,       // not a connection, or one that is closing
};

inline constexpr size_t rankCount = static_cast<size_t>(Rank::none);

// The links by which the table keeps an item in its rank, or free.
struct TableLink {
    TableLink* rankPrev = nullptr;
    TableLink* rankNext = nullptr;
    uint32_t chunk = 0;  // the chunk the item lives in
    Rank rank = Rank::none;
    bool used = false;  // taken and not given back
};

// The items of one loop, T derived from TableLink: taken from chunks and
// given back to them, each kept in the list of its rank, oldest first. All
// lists are threaded through the items, so ranking needs no allocation.
// Items never move while taken, and a chunk none of whose items is taken
// may be freed.
template <class T>
class ConnTable {
public:
    explicit ConnTable(size_t perChunk = 256) : perChunk_(perChunk) {}

    ~ConnTable() {
        for (Chunk& ch : chunks_) {
            release(ch);
        }
    }

    ConnTable(const ConnTable&) = delete;
    ConnTable& operator=(const ConnTable&) = delete;

    // A free item, in no rank: from the first chunk that has one, so that
    // the last chunks empty out once connections fall.
    T* take() {
        while (hint_ < chunks_.size() && full(chunks_[hint_])) {
            ++hint_;
        }
        if (hint_ == chunks_.size()) {
            addChunk();
        }
        Chunk& ch = chunks_[hint_];
        TableLink* t = ch.free;
        if (t != nullptr) {
            ch.free = t->rankNext;
        } else {
            t = new (ch.items + ch.made++) T();
            t->chunk = static_cast<uint32_t>(hint_);
        }
        ch.used++;
        used_++;
        t->rankNext = nullptr;
        t->used = true;
        return static_cast<T*>(t);
    }

    // Takes t back; it leaves its rank. The caller has reset it.
    void give(T* t) {
        unrank(t);
        Chunk& ch = chunks_[t->chunk];
        t->used = false;
        t->rankNext = ch.free;
        ch.free = t;
        ch.used--;
        used_--;
        if (t->chunk < hint_) {
            hint_ = t->chunk;
        }
        // A lone chunk is never freed: shrinking has nothing to do then.
        emptied_ = emptied_ || (ch.used == 0 && chunks_.size() > 1);
    }

    // True when a chunk has emptied since the last shrink, which may then
    // free it.
    bool emptied() const { return emptied_; }

    // Gives t back once the current batch of events is done, as events of
    // the batch may still name it.
    void retire(T* t) {
        unrank(t);
        t->rankNext = retired_;
        retired_ = t;
    }

    // True when retired items wait to be given back.
    bool retiring() const { return retired_ != nullptr; }

    // Gives back every retired item.
    void giveRetired() {
        while (TableLink* t = retired_) {
            retired_ = t->rankNext;
            give(static_cast<T*>(t));
        }
    }

    // Puts t at the back of r's list. One already there keeps its place
    // unless toBack says it has been active since it was placed.
    [[gnu::always_inline]] void rank(T* t, Rank r, bool toBack = false) {
        if (t->rank != r || toBack) {
            move(t, r);
        }
    }

    // The item longest in rank r, or null.
    T* oldest(Rank r) const { return static_cast<T*>(lists_[static_cast<size_t>(r)].first); }

    // The next item of t's rank after t, or null.
    static T* next(const T* t) { return static_cast<T*>(t->rankNext); }

    size_t count(Rank r) const { return lists_[static_cast<size_t>(r)].count; }

    // Items taken and not given back.
    size_t used() const { return used_; }

    // Chunks allocated.
    size_t chunks() const {
        size_t n = 0;
        for (const Chunk& ch : chunks_) {
            n += ch.items != nullptr;
        }
        return n;
    }

    // Frees the chunks none of whose items is taken, but one, which stays
    // ready for the next connections, and returns the bytes freed. Cheap
    // when no chunk has emptied since.
    size_t shrink() {
        if (!emptied_) {
            return 0;
        }
        emptied_ = false;
        bool spare = false;
        size_t freed = 0;
        for (Chunk& ch : chunks_) {
            if (ch.items == nullptr || ch.used != 0) {
                continue;
            }
            if (!spare) {
                spare = true;
                continue;
            }
            release(ch);
            freed += perChunk_ * sizeof(T);
        }
        while (!chunks_.empty() && chunks_.back().items == nullptr) {
            chunks_.pop_back();
        }
        return freed;
    }

    // Calls f for every item taken, in chunk order.
    template <class F>
    void forEach(F f) {
        for (Chunk& ch : chunks_) {
            for (size_t i = 0; i < ch.made; ++i) {
                if (ch.items[i].used) {
                    f(&ch.items[i]);
                }
            }
        }
    }

private:
    // Room for perChunk_ items, of which the first made are built: an item
    // is built when first taken, so that a chunk's pages are touched as its
    // connections come, not all at once when the first one does.
    struct Chunk {
        T* items = nullptr;
        size_t made = 0;
        TableLink* free = nullptr;  // through rankNext
        size_t used = 0;
    };

    // True when ch has no item to give.
    bool full(const Chunk& ch) const {
        return ch.free == nullptr && (ch.items == nullptr || ch.made == perChunk_);
    }

    // Ends the items built in ch and frees its room.
    void release(Chunk& ch) {
        if (ch.items == nullptr) {
            return;
        }
        std::destroy_n(ch.items, ch.made);
        std::allocator<T>().deallocate(ch.items, perChunk_);
        ch = Chunk{};
    }

    struct List {
        TableLink* first = nullptr;
        TableLink* last = nullptr;
        size_t count = 0;
    };

    // Puts t at the back of r's list.
    void move(T* t, Rank r) {
        unrank(t);
        if (r == Rank::none) {
            return;
        }
        List& l = lists_[static_cast<size_t>(r)];
        t->rank = r;
        t->rankPrev = l.last;
        t->rankNext = nullptr;
        (l.last != nullptr ? l.last->rankNext : l.first) = t;
        l.last = t;
        l.count++;
    }

    [[gnu::always_inline]] void unrank(TableLink* t) {
        if (t->rank != Rank::none) {
            unlink(t);
        }
    }

    void unlink(TableLink* t) {
        List& l = lists_[static_cast<size_t>(t->rank)];
        (t->rankPrev != nullptr ? t->rankPrev->rankNext : l.first) = t->rankNext;
        (t->rankNext != nullptr ? t->rankNext->rankPrev : l.last) = t->rankPrev;
        t->rankPrev = t->rankNext = nullptr;
        t->rank = Rank::none;
        l.count--;
    }

    // Fills the first place without a chunk, and points hint_ at it.
    void addChunk() {
        hint_ = 0;
        while (hint_ < chunks_.size() && chunks_[hint_].items != nullptr) {
            ++hint_;
        }
        if (hint_ == chunks_.size()) {
            chunks_.emplace_back();
        }
        chunks_[hint_].items = std::allocator<T>().allocate(perChunk_);
    }

    size_t perChunk_;
    std::vector<Chunk> chunks_;
    size_t hint_ = 0;               // no chunk before it has a free item
    TableLink* retired_ = nullptr;  // through rankNext
    size_t used_ = 0;
    bool emptied_ = false;
    List lists_[rankCount];
};

}  // namespace net
