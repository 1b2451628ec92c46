#include "http/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The fast paths for field values stop where the plain one does, wherever in
// a word or a step of sixteen bytes the byte falls, and with or without a
// HTAB, which a value may hold, just before it.
TEST(Bytes, SkipValueStopsWhereSkipDoes) {
    const char bytes[] = {'\0', '\x01', '\x09', '\x0a', '\x0d', '\x1f',
                          ' ',  '~',    '\x7f', '\x80', '\xff'};
    for (char c : bytes) {
        for (size_t at = 0; at < 100; ++at) {
            for (size_t from : {0, 3, 5}) {
                std::string buf(120, 'v');
                buf[at] = c;
                if (from == 5 && at > 0) {
                    buf[at - 1] = '\t';
                }
                SCOPED_TRACE(testing::Message() << int(static_cast<unsigned char>(c)) << " at "
                                                << at << " from " << from);
                EXPECT_EQ(http::skipValue(buf, from), http::skip(buf, from, http::valueBit));
                EXPECT_EQ(http::skipValue(std::string_view(buf).substr(0, at), from),
                          http::skip(std::string_view(buf).substr(0, at), from, http::valueBit));
            }
        }
    }
}

}  // namespace
