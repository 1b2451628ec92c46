/*
 * Parses a JSON text held in memory into a tree of Json values by recursive descent. The value
 * method looks at the next character and hands over to the method for that kind, which calls value
 * again for nested elements. They share one position that only moves forward, and a false from any
 * of them ends the whole parse, so a half-filled tree is never returned.
 */
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A reader for the JSON of the shared request vectors, enough for those files
// and no more.
namespace vectorjson {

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
        // One shared null value, static so that the returned reference stays valid. Lookups can
        // therefore be chained through missing members. When a name occurs twice, the first member
        // wins.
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
inline int hexDigit(char h) {
    if (h >= '0' && h <= '9') {
        return h - '0';
    }
    // The cast to unsigned char matters, since tolower is undefined for negative values other than
    // EOF.
    h = static_cast<char>(std::tolower(static_cast<unsigned char>(h)));
    return h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
}

// A reader for the JSON of the vector files: no escapes beyond \u00FF.
class JsonReader {
public:
    // Only a view is kept, so the text must outlive the reader; the parsed Json holds its own
    // copies. The position is not reset, so a reader serves for one parse.
    explicit JsonReader(std::string_view s) : s_(s) {}

    // The whole input as one value, or nullopt when it is not valid.
    std::optional<Json> parse() {
        Json v;
        if (!value(v)) {
            return std::nullopt;
        }
        skipSpace();
        // Anything but white space after the value makes the input invalid, as in "{} x".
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

    // Does not skip white space itself: value has done so and has checked that pos_ is inside the
    // text.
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
            // The kind is left alone because a new Json is already null.
            return word("null");
        }
        // Whatever starts no other kind lands here. The characters are kept as text, not
        // converted. In "[1,]" the value after the comma starts at ']', collects nothing and so
        // fails.
        v.kind = Json::Kind::number;
        while (pos_ < s_.size() &&
               std::string_view("+-.eE0123456789").find(s_[pos_]) != std::string_view::npos) {
            v.text += s_[pos_++];
        }
        return !v.text.empty();
    }

    // Entered with pos_ on the '[', which value has seen but not consumed.
    bool array(Json& v) {
        pos_++;
        if (eat(']')) {
            return true;
        }
        do {
            // The element is parsed in place. Nested calls append only to that element's own
            // items, so the reference from back() stays valid.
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

    // The opening quote may follow white space; inside the quotes every byte is kept. The loop
    // also stops at the end of the text, and then the last eat fails the unclosed string.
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

    // Entered just after the backslash.
    bool escape(std::string& out) {
        if (pos_ >= s_.size()) {
            return false;
        }
        char c = s_[pos_++];
        // The two strings run in parallel: 'n' is at index 5 of from, and index 5 of to is the
        // newline.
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

}  // namespace vectorjson
