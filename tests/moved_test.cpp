#include "route/moved.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "route/urlpath.h"

namespace {

// The Location and the link as the router made them whole, from the clean
// path and the query.
std::string location(std::string_view path, std::string_view query) {
    route::TextBuf out;
    route::escapePathInto(path, out);
    if (!query.empty()) {
        out.push('?');
        out.append(query);
    }
    return std::string(out.view());
}

std::string link(std::string_view loc) {
    route::TextBuf out;
    out.append("<a href=\"");
    route::htmlEscapeInto(loc, out);
    out.append("\">Moved Permanently</a>.\n\n");
    return std::string(out.view());
}

// What recipe makes of src in pieces of at most about max bytes each.
std::string inPieces(const http::Recipe& recipe, std::string_view src, size_t max) {
    std::string out;
    size_t pieces = 0;
    for (size_t at = 0; at != http::Recipe::done && pieces <= 4 * src.size() + 4; ++pieces) {
        size_t before = out.size();
        at = recipe.make(src, at, out, max);
        // A piece ends with the source byte that reaches max, at most five
        // bytes of text, and the link's start and end come whole.
        EXPECT_LE(out.size() - before, max + 40) << "a piece far past its bound";
    }
    return out;
}

// Each recipe counts its length without making the text, and makes the
// same bytes whole or in pieces of any size as the router made them whole.
TEST(Moved, LocationAndLinkAreMadeAsTheRouterMadeThem) {
    struct Case {
        std::string_view name;
        std::string path, query;
    } cases[] = {
        {"root", "/", ""},
        {"plain", "/health", "x=1"},
        {"escapesInPath", "/\"<>\\^`{|}%2F%zz\x01\x80", ""},
        {"specialsInQuery", "/a", "&'\"<>%zz"},
        {"htmlInPath", "/a&b'c", "q"},
        {"escapeAtTheEndOfThePath", "/a%", "41"},
        {"oneDigitBeforeTheQuery", "/a%4", "1"},
        {"questionMarksInTheQuery", "/", "??a?"},
        {"long", "/" + std::string(100000, '"'), std::string(100000, '"')},
    };

    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string src = tc.path + (tc.query.empty() ? "" : "?" + tc.query);
        std::string loc = location(tc.path, tc.query);
        http::MadeText l{&route::movedLocation, src};
        http::MadeText k{&route::movedLink, src};
        EXPECT_EQ(l.whole(), loc);
        EXPECT_EQ(l.length(), loc.size());
        EXPECT_EQ(k.whole(), link(loc));
        EXPECT_EQ(k.length(), link(loc).size());
        for (size_t max : {1, 2, 3, 5, 7, 64, 4096}) {
            EXPECT_EQ(inPieces(route::movedLocation, src, max), loc) << "pieces of " << max;
            EXPECT_EQ(inPieces(route::movedLink, src, max), link(loc)) << "pieces of " << max;
        }
    }
}

}  // namespace
