#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;

// A JSON value. Strings hold bytes: each \u00XX escape is the byte XX.
struct Json {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    std::string text;  // a string, or the digits of a number
    bool flag = false;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> fields;

    // The member called name, or a null value when there is none.
    const Json& operator[](std::string_view name) const {
        static const Json none;
        for (const auto& [k, v] : fields) {
            if (k == name) {
                return v;
            }
        }
        return none;
    }
};

// The value of a hexadecimal digit, or -1.
int hexDigit(char h) {
    if (h >= '0' && h <= '9') {
        return h - '0';
    }
    h = static_cast<char>(std::tolower(static_cast<unsigned char>(h)));
    return h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
}

// A reader for the JSON of the vector files: no escapes beyond \u00FF.
class JsonReader {
public:
    explicit JsonReader(std::string_view s) : s_(s) {}

    // The whole input as one value, or nullopt when it is not valid.
    std::optional<Json> parse() {
        Json v;
        if (!value(v)) {
            return std::nullopt;
        }
        skipSpace();
        return pos_ == s_.size() ? std::optional<Json>(std::move(v)) : std::nullopt;
    }

private:
    void skipSpace() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) {
            pos_++;
        }
    }

    bool eat(char c) {
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == c) {
            pos_++;
            return true;
        }
        return false;
    }

    bool word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) {
            return false;
        }
        pos_ += w.size();
        return true;
    }

    bool value(Json& v) {
        skipSpace();
        if (pos_ >= s_.size()) {
            return false;
        }
        char c = s_[pos_];
        if (c == '"') {
            v.kind = Json::Kind::string;
            return string(v.text);
        }
        if (c == '[') {
            v.kind = Json::Kind::array;
            return array(v);
        }
        if (c == '{') {
            v.kind = Json::Kind::object;
            return object(v);
        }
        if (c == 't' || c == 'f') {
            v.kind = Json::Kind::boolean;
            v.flag = c == 't';
            return word(v.flag ? "true" : "false");
        }
        if (c == 'n') {
            return word("null");
        }
        v.kind = Json::Kind::number;
        while (pos_ < s_.size() &&
               std::string_view("+-.eE0123456789").find(s_[pos_]) != std::string_view::npos) {
            v.text += s_[pos_++];
        }
        return !v.text.empty();
    }

    bool array(Json& v) {
        pos_++;
        if (eat(']')) {
            return true;
        }
        do {
            v.items.emplace_back();
            if (!value(v.items.back())) {
                return false;
            }
        } while (eat(','));
        return eat(']');
    }

    bool object(Json& v) {
        pos_++;
        if (eat('}')) {
            return true;
        }
        do {
            std::string name;
            Json item;
            skipSpace();
            if (!string(name) || !eat(':') || !value(item)) {
                return false;
            }
            v.fields.emplace_back(std::move(name), std::move(item));
        } while (eat(','));
        return eat('}');
    }

    bool string(std::string& out) {
        if (!eat('"')) {
            return false;
        }
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (c != '\\') {
                out += c;
            } else if (!escape(out)) {
                return false;
            }
        }
        return eat('"');
    }

    bool escape(std::string& out) {
        if (pos_ >= s_.size()) {
            return false;
        }
        char c = s_[pos_++];
        std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
        if (size_t i = from.find(c); i != std::string_view::npos) {
            out += to[i];
            return true;
        }
        if (c != 'u' || pos_ + 4 > s_.size()) {
            return false;
        }
        unsigned code = 0;
        for (char h : s_.substr(pos_, 4)) {
            int digit = hexDigit(h);
            if (digit < 0) {
                return false;
            }
            code = code * 16 + static_cast<unsigned>(digit);
        }
        pos_ += 4;
        if (code > 0xff) {
            return false;
        }
        out += static_cast<char>(code);
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// The status codes of every status line in stream, in order.
std::vector<int> statuses(std::string_view stream) {
    std::vector<int> codes;
    size_t pos = 0;
    while (pos < stream.size()) {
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
    std::ifstream in(std::string(SHARED_DIR) + "/vectors/peer-rejections.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return JsonReader(text).parse();
}

struct Outcome {
    std::string got;
    bool closed = false;
};

Outcome sendVector(int port, std::string data) {
    Outcome o;
    int fd = wire::dial(port);
    if (fd < 0) {
        return o;
    }
    wire::sendAll(fd, data);
    o.got = wire::readToClose(fd, 3s, &o.closed);
    ::close(fd);
    return o;
}

// Checks the rules of the file's "expect" for one vector.
void judge(const Json& v, const Outcome& o) {
    std::vector<int> codes = statuses(o.got);
    if (v["expect"].text == "accept") {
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
    if (v["stage"].text == "head") {
        EXPECT_NE(codes[0], 404) << o.got;
        EXPECT_NE(codes[0], 405) << o.got;
    }
}

class Vectors : public testing::Test {
protected:
    static void SetUpTestSuite() {
        int port = wire::freePort();
        srv_.emplace(wire::Proc::start({{"PORT", std::to_string(port)}}, port));
    }

    static void TearDownTestSuite() {
        srv_->signal(SIGTERM);
        srv_->wait(7s);
        srv_.reset();
    }

    static inline std::optional<wire::Proc> srv_;
};

TEST_F(Vectors, PeerRejectionsAreRejected) {
    std::optional<Json> file = loadVectors();
    ASSERT_TRUE(file) << "cannot read " << SHARED_DIR << "/vectors/peer-rejections.json";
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
