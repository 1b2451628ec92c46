/*
 * Sends the request vectors of a JSON file to one shared server at the same time and holds each
 * result to that vector's own rules. sendVector gathers the reply bytes and whether the connection
 * closed, statuses reduces the bytes to codes, and judge sets limits on them. A last plain request
 * shows that the server still answers.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/vectors_json.h"
#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using vectorjson::Json;
using vectorjson::JsonReader;

// The status codes of every status line in stream, in order.
std::vector<int> statuses(std::string_view stream) {
    std::vector<int> codes;
    size_t pos = 0;
    while (pos < stream.size()) {
        // "HTTP/1.1 200" is 12 bytes, with the code at 9 to 11. The length test comes first so
        // that a short last line is never indexed past its end.
        std::string_view line = stream.substr(pos, 12);
        if (line.size() == 12 && line.starts_with("HTTP/") && line[6] == '.' && line[8] == ' ' &&
            std::isdigit(static_cast<unsigned char>(line[9]))) {
            codes.push_back(std::stoi(std::string(line.substr(9, 3))));
        }
        pos = stream.find('\n', pos);
        if (pos != std::string_view::npos) {
            pos++;
        }
    }
    return codes;
}

std::optional<Json> loadVectors() {
    std::ifstream in(wire::dataPath("peer-rejections.json"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return JsonReader(text).parse();
}

struct Outcome {
    std::string got;
    bool closed = false;
};

Outcome sendVector(int port, std::string data) {
    Outcome o;
    o.got = wire::exchange(port, data, 3s, &o.closed);
    return o;
}

// Checks the rules of the file's "expect" for one vector.
void judge(const Json& v, const Outcome& o) {
    std::vector<int> codes = statuses(o.got);
    if (v["expect"].text == "accept") {
        // The count is an upper limit: fewer answers pass, and none at all passes if the server
        // closed.
        EXPECT_LE(codes.size(), std::stoul(v["responses"].text)) << o.got;
        EXPECT_TRUE(!codes.empty() || o.closed) << o.got;
        return;
    }
    ASSERT_EQ(v["expect"].text, "reject");
    EXPECT_LE(codes.size(), 1u) << o.got;
    if (codes.empty()) {
        EXPECT_TRUE(o.closed) << "neither answered nor closed";
        return;
    }
    EXPECT_GE(codes[0], 400) << o.got;
    EXPECT_LE(codes[0], 599) << o.got;
    // 404 and 405 would show that the request got as far as routing, so a bad head must not earn
    // them.
    if (v["stage"].text == "head") {
        EXPECT_NE(codes[0], 404) << o.got;
        EXPECT_NE(codes[0], 405) << o.got;
    }
}

class Vectors : public wire::SharedServer {};

TEST_F(Vectors, PeerRejectionsAreRejected) {
    std::optional<Json> file = loadVectors();
    ASSERT_TRUE(file) << "cannot read " << wire::dataPath("peer-rejections.json");
    // Appended to each vector, so the limits in judge also cover what the server makes of these
    // extra bytes.
    const std::string& canary = (*file)["canary"].text;
    ASSERT_FALSE(canary.empty());
    const std::vector<Json>& vectors = (*file)["vectors"].items;
    ASSERT_FALSE(vectors.empty());
    // All at once: a server that keeps a connection open costs one bound, not one each.
    std::vector<std::future<Outcome>> outcomes;
    for (const Json& v : vectors) {
        outcomes.push_back(
            std::async(std::launch::async, sendVector, srv_->port(), v["send"].text + canary));
    }
    // Futures are read in the order they were started, which keeps each outcome with its vector.
    for (size_t i = 0; i < vectors.size(); i++) {
        SCOPED_TRACE(vectors[i]["name"].text);
        ASSERT_FALSE(vectors[i]["send"].text.empty());
        judge(vectors[i], outcomes[i].get());
    }
    // A crash would pass every rejection as a close without answer.
    EXPECT_FALSE(srv_->wait(0ms));
    Outcome after = sendVector(srv_->port(), "GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(statuses(after.got), std::vector<int>{200});
}

}  // namespace
