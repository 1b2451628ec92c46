#include "http/header.h"

#include <cstring>

#include "base/text.h"

namespace http {

Header::Header() {
    arena_.reserve(256);
    fields_.reserve(8);
}

uint32_t Header::store(std::string_view s) {
    auto at = static_cast<uint32_t>(arena_.size());
    arena_.append(s);
    return at;
}

void Header::set(std::string_view name, std::string_view value) {
    if (!fields_.empty()) {
        del(name);
    }
    add(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
    Field f{};
    f.nameLen = static_cast<uint32_t>(name.size());
    f.valueLen = static_cast<uint32_t>(value.size());
    f.name = store(name);
    f.value = store(value);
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
        if (!equalFold(view(fields_[i].name, fields_[i].nameLen), name)) {
            fields_[out++] = fields_[i];
        }
    }
    fields_.resize(out);
}

std::string_view Header::get(std::string_view name) const {
    for (const Field& f : fields_) {
        if (equalFold(view(f.name, f.nameLen), name)) {
            return view(f.value, f.valueLen);
        }
    }
    return {};
}

bool Header::has(std::string_view name) const {
    for (const Field& f : fields_) {
        if (equalFold(view(f.name, f.nameLen), name)) {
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
