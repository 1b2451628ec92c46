#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// A way to make a text from a source text a piece at a time, so that a text
// many times the size of its source need never be held whole, and its length
// is known before any of it is made. A recipe keeps no state of its own:
// where a piece ends is a cursor that the next piece goes on from.
class Recipe {
public:
    // The cursor that make returns once the text is whole.
    static constexpr size_t done = SIZE_MAX;

    // The length of the whole text that src makes, counted without making it.
    virtual size_t length(std::string_view src) const = 0;

    // Appends to out the text that src makes, going on from cursor (0 for
    // the start), until the text is whole or out has grown by max or more.
    // Returns the cursor to go on from, or done. Every call that is not done
    // takes at least one byte of src further.
    virtual size_t make(std::string_view src, size_t cursor, std::string& out,
                        size_t max) const = 0;

protected:
    ~Recipe() = default;
};

// A text given as its recipe and its source.
struct MadeText {
    const Recipe* recipe = nullptr;
    std::string_view source;
    // The string that holds source, when the giver lets a writer that keeps
    // the source take it instead of copying it. A long string's bytes stay
    // where they are when it is taken, so source stays good to read; the
    // giver then leaves the string alone.
    std::string* holder = nullptr;

    size_t length() const { return recipe->length(source); }

    // The whole text, made at once.
    std::string whole() const;
};

}  // namespace http
