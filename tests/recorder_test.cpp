#include "http/recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/response.h"

namespace {

using http::Request;
using http::ResponseWriter;

// Handlers that use the writer in every way it can be used.
struct Case {
    std::string_view name;
    http::Handler handler;
};

const std::string big(3000, 'b');

const Case cases[] = {
    {"health",
     [](ResponseWriter& w, const Request&) {
         w.header().set("Content-Type", "text/plain; charset=utf-8");
         w.write("ok");
     }},
    {"nothing", [](ResponseWriter&, const Request&) {}},
    {"statusOnly", [](ResponseWriter& w, const Request&) { w.writeHeader(404); }},
    {"fieldsAfterTheStatusAreDropped",
     [](ResponseWriter& w, const Request&) {
         w.header().set("A", "1");
         w.writeHeader(201);
         w.header().set("B", "2");
         w.write("x");
     }},
    {"fieldsAfterTheFirstWriteAreDropped",
     [](ResponseWriter& w, const Request&) {
         w.write("x");
         w.header().set("B", "2");
     }},
    {"repeatedAndDeletedFields",
     [](ResponseWriter& w, const Request&) {
         w.header().add("Z", "1");
         w.header().add("Z", "2");
         w.header().add("Gone", "x");
         w.header().set("A", "3");
         w.header().del("Gone");
         w.write("");
     }},
    {"connectionClose",
     [](ResponseWriter& w, const Request&) {
         w.header().set("Connection", "close");
         w.write("bye");
     }},
    {"noBodyStatusTakesNoBytes",
     [](ResponseWriter& w, const Request&) {
         w.writeHeader(204);
         EXPECT_EQ(w.write("lost"), 0u);
     }},
    // Past the writer's buffer the body goes out chunked, one chunk a
    // write: the writes must come again as they were made.
    {"writesPastTheBuffer",
     [](ResponseWriter& w, const Request&) {
         w.write("first");
         w.write(big);
         w.write("");
         w.write("last");
     }},
    {"lengthSetByTheHandler",
     [](ResponseWriter& w, const Request&) {
         w.header().set("Content-Length", "3000");
         w.write(big);
     }},
};

// The reply h writes on a fresh writer for a request of this kind.
std::string write(const http::Handler& h, const http::ReplyContext& rc, bool replayed) {
    std::string out;
    http::Response w;
    w.reset(&out, rc);
    if (replayed) {
        http::Recorder rec;
        // A recorder reused for a second request keeps nothing of the first.
        rec.record([](ResponseWriter& w, const Request&) { w.header().set("Old", "1"); }, {});
        http::RecordedReply r = rec.record(h, {});
        r.replay(w);
    } else {
        h(w, {});
    }
    w.finish();
    return out + (w.closeAfter() ? "<close>" : "<keep>");
}

TEST(Recorder, ReplayMakesTheSameReply) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        for (int kind = 0; kind < 8; ++kind) {
            http::ReplyContext rc{
                .head = (kind & 1) != 0, .http11 = (kind & 2) != 0, .keepAlive = (kind & 4) != 0};
            SCOPED_TRACE(kind);
            EXPECT_EQ(write(tc.handler, rc, true), write(tc.handler, rc, false));
        }
    }
}

// The recording holds what the reply needs and no more.
TEST(Recorder, HoldsOnlyTheReply) {
    http::Recorder rec;
    http::RecordedReply r = rec.record(cases[0].handler, {});
    EXPECT_LE(r.heapBytes(), 128u);
    r = rec.record(cases[8].handler, {});
    EXPECT_GE(r.heapBytes(), big.size());
    EXPECT_LE(r.heapBytes(), big.size() + 128);
}

}  // namespace
