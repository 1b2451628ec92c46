#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/heap.h"
#include "http/madetext.h"

namespace http {

// The rest of a reply that is made as the socket drains: plain texts and
// made texts, in order. It keeps the plain texts and the sources of the made
// ones, a source once when made texts in a row share it, as a link and its
// Location do.
class ReplyStream {
public:
    void addText(std::string_view s);

    // Keeps source for made texts to come and returns where it is kept. The
    // same source as the last one kept, at the same place, is kept once. A
    // holder of it (see MadeText) is taken in place of a copy, once.
    size_t keep(std::string_view source, std::string* holder = nullptr);

    // Adds the text that recipe makes of the source of len bytes kept at from.
    void addMade(const Recipe* recipe, size_t from, size_t len) {
        parts_.push_back({recipe, from, len});
    }

    void addMade(const MadeText& m) {
        addMade(m.recipe, keep(m.source, m.holder), m.source.size());
    }

    bool empty() const { return parts_.empty(); }

    // Appends the next piece of the reply to out, until out has grown by
    // max or more; true once the whole reply is out.
    bool next(std::string& out, size_t max);

    void clear();

    // Bytes it holds on the heap.
    size_t heapBytes() const {
        return http::heapBytes(text_) + http::heapBytes(taken_) + parts_.capacity() * sizeof(Part);
    }

private:
    // A place in taken_ rather than in text_ carries this mark.
    static constexpr size_t inTaken = size_t{1} << 62;

    struct Part {
        const Recipe* recipe = nullptr;  // null for plain text
        size_t from = 0, len = 0;        // the text or the source, in text_ or taken_
    };

    std::string_view bytes(const Part& p) const {
        const std::string& in = (p.from & inTaken) != 0 ? taken_ : text_;
        return {in.data() + (p.from & ~inTaken), p.len};
    }

    std::string text_;
    std::string taken_;  // a source taken from its holder, which no text is added to
    std::vector<Part> parts_;
    size_t part_ = 0;                   // the part being made
    size_t cursor_ = 0;                 // how far it is: a recipe's cursor, or bytes of plain text
    const char* lastSource_ = nullptr;  // where the last source kept was given
    size_t lastLen_ = 0;
    size_t lastKept_ = 0;
};

}  // namespace http
