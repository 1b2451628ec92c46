#include "http/header.h"

#include <cstring>

#include "base/text.h"
#include "http/bytes.h"

namespace http {

namespace {

// A field name: one or more token characters. Names are short and almost
// always good, so the bytes are looked up four at a time with no early exit.
bool token(std::string_view name) {
    const auto* p = reinterpret_cast<const uint8_t*>(name.data());
    size_t n = name.size();
    uint8_t all = n != 0 ? tcharBit : 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        all &= classes[p[i]] & classes[p[i + 1]] & classes[p[i + 2]] & classes[p[i + 3]];
    }
    for (; i < n; ++i) {
        all &= classes[p[i]];
    }
    return (all & tcharBit) != 0;
}

}  // namespace

Header::Header() {
    arena_.reserve(256);
    fields_.reserve(8);
}

void Header::set(std::string_view name, std::string_view value) {
    if (!token(name)) {
        return;
    }
    if (!fields_.empty()) {
        del(name);
    }
    append(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
    if (token(name)) {
        append(name, value);
    }
}

void Header::append(std::string_view name, std::string_view value) {
    Field f{};
    f.name = static_cast<uint32_t>(arena_.size());
    f.nameLen = static_cast<uint32_t>(name.size());
    f.value = f.name + f.nameLen;
    f.valueLen = static_cast<uint32_t>(value.size());
    // Name and value go in with one growth check: a handler sets fields on
    // every request. The size the operation is passed may be the new
    // capacity, larger than asked for, so it is not used.
    arena_.resize_and_overwrite(f.value + f.valueLen, [&](char* p, size_t) {
        std::memcpy(p + f.name, name.data(), name.size());
        std::memcpy(p + f.value, value.data(), value.size());
        return f.value + f.valueLen;
    });
    // A line break in a value would end the field early and start another
    // one that the handler never set: keep it on one line.
    if (std::memchr(value.data(), '\r', value.size()) != nullptr ||
        std::memchr(value.data(), '\n', value.size()) != nullptr) {
        char* v = arena_.data() + f.value;
        for (char* p = v; p != v + f.valueLen; ++p) {
            *p = (*p == '\r' || *p == '\n') ? ' ' : *p;
        }
    }
    fields_.push_back(f);
}

void Header::del(std::string_view name) {
    size_t out = 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (!named(fields_[i], name)) {
            fields_[out++] = fields_[i];
        }
    }
    fields_.resize(out);
}

std::string_view Header::get(std::string_view name) const {
    for (const Field& f : fields_) {
        if (named(f, name)) {
            return view(f.value, f.valueLen);
        }
    }
    return {};
}

bool Header::has(std::string_view name) const {
    for (const Field& f : fields_) {
        if (named(f, name)) {
            return true;
        }
    }
    return false;
}

void Header::clear() {
    arena_.clear();
    fields_.clear();
}

}  // namespace http
