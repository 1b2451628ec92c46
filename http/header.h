#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace http {

// Response header fields in the order they were first set. Names compare
// without regard to case. Storage is kept across clear(), so a writer that is
// reused for every request stops allocating once it has seen its largest reply.
class Header {
public:
    Header();

    // Replaces every field called name with the one value. A name that is
    // not a token is refused: nothing changes.
    void set(std::string_view name, std::string_view value);

    // Adds a field. A name that is not a token is refused, as it could break
    // the head it would be written into. A CR or LF in value becomes a space,
    // so no value can end its line early and start a field of its own.
    void add(std::string_view name, std::string_view value);

    void del(std::string_view name);

    // Returns the first value of name, or an empty view.
    std::string_view get(std::string_view name) const;

    bool has(std::string_view name) const;

    void clear();

    // True when both hold the same fields in the same order.
    bool operator==(const Header& o) const { return fields_ == o.fields_ && arena_ == o.arena_; }

    size_t size() const { return fields_.size(); }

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

    // Adds a field whose name is known to be a token.
    void append(std::string_view name, std::string_view value);

    std::string arena_;
    std::vector<Field> fields_;
};

}  // namespace http
