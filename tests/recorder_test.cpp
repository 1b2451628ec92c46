#include "http/recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/response.h"
#include "route/moved.h"

namespace {

using http::Request;
using http::ResponseWriter;

// Handlers that use the writer in every way it can be used.
struct Case {
    std::string_view name;
    http::Handler handler;
};

const std::string big(3000, 'b');
const std::string longPath = "/" + std::string(5000, '"');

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
    // Made texts keep their sources, once where texts in a row share one,
    // among plain fields and writes.
    {"madeTexts",
     [](ResponseWriter& w, const Request&) {
         w.header().set("A", "1");
         w.setMade("Short", {&route::movedLocation, "/s"});
         w.setMade("Location", {&route::movedLocation, longPath});
         w.header().set("Z", "2");
         w.write("first");
         w.writeMade({&route::movedLink, longPath});
         w.writeMade({&route::movedLink, longPath});
         w.write("between");
         w.writeMade({&route::movedLocation, "/x"});
         w.writeMade({&route::movedLink, "/" + std::string(3000, 'a')});
     }},
    {"madeFieldAlone",
     [](ResponseWriter& w, const Request&) {
         w.setMade("Location", {&route::movedLocation, longPath});
         w.writeHeader(301);
     }},
    {"lengthSetByTheHandler",
     [](ResponseWriter& w, const Request&) {
         w.header().set("Content-Length", "3000");
         w.write(big);
     }},
};

// A writer in front of another that makes every made text whole.
class WholeWriter final : public ResponseWriter {
public:
    explicit WholeWriter(ResponseWriter& w) : w_(w) {}

    http::Header& header() override { return w_.header(); }

    void writeHeader(int status) override { w_.writeHeader(status); }

    size_t write(std::string_view body) override { return w_.write(body); }

private:
    ResponseWriter& w_;
};

enum class Way { direct, replayed, whole };

// The reply h writes on a fresh writer for a request of this kind: itself,
// recorded and replayed, or with every made text made whole.
std::string write(const http::Handler& h, const http::ReplyContext& rc, Way way) {
    std::string out;
    http::Response w;
    w.reset(&out, rc);
    if (way == Way::whole) {
        WholeWriter ww(w);
        h(ww, {});
    } else if (way == Way::replayed) {
        http::Recorder rec;
        // A recorder reused for a second request keeps nothing of the first.
        rec.record([](ResponseWriter& w, const Request&) { w.header().set("Old", "1"); }, {});
        http::RecordedReply r = rec.record(h, {});
        r.replay(w);
    } else {
        h(w, {});
    }
    w.finish();
    while (w.streaming() && !w.stream().next(out, 1000)) {
    }
    return out + (w.closeAfter() ? "<close>" : "<keep>");
}

TEST(Recorder, ReplayMakesTheSameReply) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        for (int kind = 0; kind < 8; ++kind) {
            http::ReplyContext rc{
                .head = (kind & 1) != 0, .http11 = (kind & 2) != 0, .keepAlive = (kind & 4) != 0};
            SCOPED_TRACE(kind);
            std::string direct = write(tc.handler, rc, Way::direct);
            EXPECT_EQ(write(tc.handler, rc, Way::replayed), direct);
            EXPECT_EQ(write(tc.handler, rc, Way::whole), direct);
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
    // A long Location and the link made of the same source keep it once.
    r = rec.record(cases[10].handler, {});
    EXPECT_EQ(cases[10].name, "madeFieldAlone");
    EXPECT_GE(r.heapBytes(), longPath.size());
    EXPECT_LE(r.heapBytes(), longPath.size() + 128);
    r = rec.record(cases[9].handler, {});
    EXPECT_LE(r.heapBytes(), longPath.size() + 3000 + 256);
}

}  // namespace
