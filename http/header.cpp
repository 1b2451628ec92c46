#include "http/header.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/text.h"
#include "http/bytes.h"

namespace http {

namespace {

// A field name: one or more token characters.
bool token(std::string_view name) {
    return !name.empty() && allIn(name, tcharBit);
}

// Copies bytes; a view of no bytes may have no address, which copyBytes takes.
void copyView(char* to, std::string_view from) {
    copyBytes(to, from.data(), from.size());
}

bool hasLineBreak(std::string_view s) {
    return !s.empty() && (std::memchr(s.data(), '\r', s.size()) != nullptr ||
                          std::memchr(s.data(), '\n', s.size()) != nullptr);
}

}  // namespace

Header::Header() {
    arena_.reserve(256);
    fields_.reserve(8);
}

void Header::setAgain(std::string_view name, std::string_view value) {
    if (live_ > 0) {
        del(name);
    }
    // A field taken back was a token when it was first set.
    if (reuse(name, value) || !token(name)) {
        return;
    }
    append(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
    if (!reuse(name, value) && token(name)) {
        append(name, value);
    }
}

void Header::dropStale() {
    fields_.resize(live_);
    arena_.resize(liveBytes_);
    ++changes_;
}

void Header::append(std::string_view name, std::string_view value) {
    dropStale();
    Field f{};
    f.name = static_cast<uint32_t>(arena_.size());
    f.nameLen = static_cast<uint32_t>(name.size());
    f.value = f.name + f.nameLen;
    f.valueLen = static_cast<uint32_t>(value.size());
    // Name and value go in with one growth check. The size the operation is
    // passed may be the new capacity, larger than asked for, so it is not used.
    arena_.resize_and_overwrite(f.value + f.valueLen, [&](char* p, size_t) {
        copyView(p + f.name, name);
        copyView(p + f.value, value);
        return f.value + f.valueLen;
    });
    // A line break in a value would end the field early and start another
    // one that the handler never set: keep it on one line.
    if (hasLineBreak(value)) {
        char* v = arena_.data() + f.value;
        for (char* p = v; p != v + f.valueLen; ++p) {
            *p = (*p == '\r' || *p == '\n') ? ' ' : *p;
        }
    }
    fields_.push_back(f);
    live_ = fields_.size();
    liveBytes_ = arena_.size();
}

void Header::del(std::string_view name) {
    // Nothing to remove leaves the fields from before the clear to be taken
    // back; removing ends that, as the fields after the removed ones move.
    if (!has(name)) {
        return;
    }
    size_t out = 0;
    for (size_t i = 0; i < live_; ++i) {
        if (!named(fields_[i], name)) {
            fields_[out++] = fields_[i];
        }
    }
    fields_.resize(out);
    live_ = out;
    ++changes_;
}

std::string_view Header::get(std::string_view name) const {
    for (size_t i = 0; i < live_; ++i) {
        if (named(fields_[i], name)) {
            return value(i);
        }
    }
    return {};
}

bool Header::has(std::string_view name) const {
    for (size_t i = 0; i < live_; ++i) {
        if (named(fields_[i], name)) {
            return true;
        }
    }
    return false;
}

bool Header::operator==(const Header& o) const {
    return live_ == o.live_ && liveBytes_ == o.liveBytes_ &&
           std::equal(fields_.begin(), fields_.begin() + static_cast<ptrdiff_t>(live_),
                      o.fields_.begin()) &&
           sameBytes(arena_.data(), o.arena_.data(), liveBytes_);
}

}  // namespace http
