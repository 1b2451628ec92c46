#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/text.h"

namespace http {

// Response header fields in the order they were first set. Names compare
// without regard to case. Storage is kept across clear(), so a writer that is
// reused for every request stops allocating once it has seen its largest reply.
// So are the fields themselves: a handler that sets the same fields in the
// same order as before the clear finds each one in place, which costs a
// comparison instead of a copy and its checks.
class Header {
public:
    Header();

    // Replaces every field called name with the one value. A name that is
    // not a token is refused: nothing changes. The first field after a clear
    // that is the one set first before it, as a handler sets it for every
    // request, is taken back here, inline.
    void set(std::string_view name, std::string_view value) {
        if (live_ != 0 || !reuse(name, value)) {
            setAgain(name, value);
        }
    }

    // Adds a field. A name that is not a token is refused, as it could break
    // the head it would be written into. A CR or LF in value becomes a space,
    // so no value can end its line early and start a field of its own.
    [[gnu::cold]] void add(std::string_view name, std::string_view value);

    [[gnu::cold]] void del(std::string_view name);

    // Returns the first value of name, or an empty view.
    [[gnu::cold]] std::string_view get(std::string_view name) const;

    [[gnu::cold]] bool has(std::string_view name) const;

    void clear() {
        live_ = 0;
        liveBytes_ = 0;
    }

    // True when both hold the same fields in the same order.
    bool operator==(const Header& o) const;

    // Where this header's fields stand. Two marks of one header are equal
    // only while it holds the fields it held at the first, as when a handler
    // sets the same fields as before the last clear; a field added or
    // removed otherwise makes every later mark differ.
    struct Mark {
        uint64_t changes = 0;
        size_t live = 0;

        bool operator==(const Mark&) const = default;
    };

    Mark mark() const { return {changes_, live_}; }

    size_t size() const { return live_; }

    std::string_view name(size_t i) const { return view(fields_[i].name, fields_[i].nameLen); }

    std::string_view value(size_t i) const { return view(fields_[i].value, fields_[i].valueLen); }

private:
    struct Field {
        uint32_t name, nameLen, value, valueLen;

        bool operator==(const Field&) const = default;
    };

    std::string_view view(uint32_t at, uint32_t len) const { return {arena_.data() + at, len}; }

    // Whether f is called name. Lengths are compared first, here, as most
    // lookups are for names the handler did not set.
    bool named(const Field& f, std::string_view name) const {
        return f.nameLen == name.size() && equalFold(view(f.name, f.nameLen), name);
    }

    // Takes the field that stood next before the clear back in, if it is
    // name and value byte for byte; returns whether it did.
    [[gnu::always_inline]] bool reuse(std::string_view name, std::string_view value) {
        if (live_ == fields_.size()) {
            return false;
        }
        const Field& f = fields_[live_];
        // A stale field right behind the live ones has its bytes as they were,
        // line breaks already made spaces: one with a line break never matches.
        if (f.name != liveBytes_ || f.nameLen != name.size() || f.valueLen != value.size() ||
            !sameBytes(arena_.data() + f.name, name.data(), name.size()) ||
            !sameBytes(arena_.data() + f.value, value.data(), value.size())) {
            return false;
        }
        ++live_;
        liveBytes_ = f.value + f.valueLen;
        return true;
    }

    // set, for any field but the first taken back.
    [[gnu::cold]] void setAgain(std::string_view name, std::string_view value);

    // Forgets the fields from before the clear that have not been taken back.
    void dropStale();

    // Adds a field whose name is known to be a token.
    [[gnu::cold]] void append(std::string_view name, std::string_view value);

    // fields_[0, live_) are the fields; the rest, and arena_ from liveBytes_
    // on, are what stood there before the last clear, bytes unchanged.
    std::string arena_;
    std::vector<Field> fields_;
    size_t live_ = 0;
    size_t liveBytes_ = 0;
    // Counts the changes to fields_ and arena_: only a clear and a field
    // taken back leave them as they were.
    uint64_t changes_ = 0;
};

}  // namespace http
