#pragma once

#include <array>
#include <cstring>
#include <string>
#include <string_view>

// Path text for the router: percent-decoding, cleaning, and escaping for a
// Location header and an HTML link. Cleaning works on the path as sent, so an
// escaped dot or slash is plain text of its segment.
namespace route {

// Text kept in a stack buffer while it is short and moved to the heap once it
// outgrows it, so that paths of ordinary length cost no allocation.
class TextBuf {
public:
    void append(std::string_view s) {
        if (!onHeap_ && len_ + s.size() <= stack_.size()) {
            std::memcpy(stack_.data() + len_, s.data(), s.size());
            len_ += s.size();
            return;
        }
        if (!onHeap_) {
            heap_.assign(stack_.data(), len_);
            onHeap_ = true;
        }
        heap_.append(s);
    }

    void push(char c) { append(std::string_view(&c, 1)); }

    // Makes room for n bytes in all at once, so that a long text is not
    // moved as it grows.
    void reserve(size_t n) {
        if (!onHeap_ && n > stack_.size()) {
            heap_.reserve(n);
            heap_.assign(stack_.data(), len_);
            onHeap_ = true;
        }
    }

    // Keeps the first n bytes; n is at most size().
    void truncate(size_t n) {
        if (onHeap_) {
            heap_.resize(n);
        } else {
            len_ = n;
        }
    }

    size_t size() const { return onHeap_ ? heap_.size() : len_; }

    std::string_view view() const {
        return onHeap_ ? std::string_view(heap_) : std::string_view(stack_.data(), len_);
    }

    // The string that holds the text once it has outgrown the stack buffer,
    // for a writer to take (see http::MadeText); null while it is short.
    std::string* heap() { return onHeap_ ? &heap_ : nullptr; }

private:
    std::array<char, 512> stack_;
    size_t len_ = 0;
    std::string heap_;
    bool onHeap_ = false;
};

// Appends the escaped text to out, decoded. A '%' that does not start a
// well-formed escape stands for itself.
void decodeInto(std::string_view escaped, TextBuf& out);

// True when the escaped text decodes to plain, compared without a copy.
bool decodesTo(std::string_view escaped, std::string_view plain);

// Cleans a path as sent: merges slashes, resolves "." and "..", keeps a
// trailing slash, and makes it start with "/". Escapes are left as they are,
// so "%2e" is not a dot and "%2F" does not end a segment.
std::string cleanPath(std::string_view path);

// True when cleanPath would return path unchanged: it starts with "/" and has
// no empty, "." or ".." segment, apart from the empty one after a final slash.
bool isClean(std::string_view path);

// Appends cleanPath(path) to out, which must be empty.
void cleanInto(std::string_view path, TextBuf& out);

// Appends a path as sent to out in a form fit for the path of a URL and for a
// header value: well-formed escapes stay as they were sent, and every other
// byte that may not stand there, a '%' that starts no escape among them, is
// escaped. '/' and '.' are never escaped, so the segments stay as they were.
void escapePathInto(std::string_view path, TextBuf& out);

// True when escapePathInto keeps path[i] as it is; it writes any other byte
// as '%' and two upper-case hex digits. Only path[i, i + 3) is looked at.
bool keptInPath(std::string_view path, size_t i);

// The upper-case hex digit of v, 0 to 15.
inline char upperHexDigit(unsigned v) {
    return "0123456789ABCDEF"[v & 0xF];
}

// The entity htmlEscapeInto writes for c, or an empty view for a byte that
// stands for itself.
std::string_view htmlEntity(char c);

// Appends s to out with the characters special to HTML written as entities.
void htmlEscapeInto(std::string_view s, TextBuf& out);

}  // namespace route
