#include "route/moved.h"

#include <string>
#include <string_view>

#include "route/urlpath.h"

namespace route {

namespace {

constexpr std::string_view linkStart = "<a href=\"";
constexpr std::string_view linkEnd = "\">Moved Permanently</a>.\n\n";

// A cursor's mark that its place lies in the query, past the path.
constexpr size_t inQuery = size_t{1} << 62;

// Writes into loc what the Location makes of src[i], and returns its
// length; q says src[i] lies in the query or is the '?' before it.
size_t locationByte(std::string_view src, size_t i, bool q, char loc[3]) {
    if (q || keptInPath(src, i)) {
        loc[0] = src[i];
        return 1;
    }
    auto c = static_cast<unsigned char>(src[i]);
    loc[0] = '%';
    loc[1] = upperHexDigit(c >> 4);
    loc[2] = upperHexDigit(c);
    return 3;
}

// Goes over src from cursor on, calling put for the Location's bytes of
// each source byte, until src ends or put says to stop after one; returns
// the cursor after the last byte taken.
template <class Put>
size_t walk(std::string_view src, size_t cursor, Put put) {
    bool q = (cursor & inQuery) != 0;
    size_t i = cursor & ~inQuery;
    bool more = true;
    while (i < src.size() && more) {
        q = q || src[i] == '?';
        char loc[3];
        size_t n = locationByte(src, i, q, loc);
        more = put(std::string_view(loc, n));
        ++i;
    }
    return i | (q ? inQuery : 0);
}

class Location final : public http::Recipe {
public:
    size_t length(std::string_view src) const override {
        size_t n = 0;
        walk(src, 0, [&](std::string_view loc) {
            n += loc.size();
            return true;
        });
        return n;
    }

    size_t make(std::string_view src, size_t cursor, std::string& out, size_t max) const override {
        size_t start = out.size();
        cursor = walk(src, cursor, [&](std::string_view loc) {
            out.append(loc);
            return out.size() - start < max;
        });
        return (cursor & ~inQuery) == src.size() ? done : cursor;
    }
};

// The link's cursor is the Location's plus one, so that 0 is its start.
class Link final : public http::Recipe {
public:
    size_t length(std::string_view src) const override {
        size_t n = linkStart.size() + linkEnd.size();
        walk(src, 0, [&](std::string_view loc) {
            for (char c : loc) {
                std::string_view e = htmlEntity(c);
                n += e.empty() ? 1 : e.size();
            }
            return true;
        });
        return n;
    }

    size_t make(std::string_view src, size_t cursor, std::string& out, size_t max) const override {
        size_t start = out.size();
        if (cursor == 0) {
            out.append(linkStart);
        } else {
            cursor -= 1;
        }
        cursor = walk(src, cursor, [&](std::string_view loc) {
            for (char c : loc) {
                std::string_view e = htmlEntity(c);
                out.append(e.empty() ? std::string_view(&c, 1) : e);
            }
            return out.size() - start < max;
        });
        if ((cursor & ~inQuery) < src.size()) {
            return cursor + 1;
        }
        out.append(linkEnd);
        return done;
    }
};

const Location location;
const Link link;

}  // namespace

const http::Recipe& movedLocation = location;
const http::Recipe& movedLink = link;

}  // namespace route
