#include "cmd/probe/reply.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace probe {

namespace {

constexpr size_t maxQuotedBytes = 64;  // of a wrong body in the fault line

// The value of the first field called name in head (which starts with its
// status line and ends with CRLF), without the spaces around it; nullopt
// without one. name is lower case, with its colon.
std::optional<std::string_view> field(std::string_view head, std::string_view name) {
    for (size_t i = head.find("\r\n"); i != std::string_view::npos; i = head.find("\r\n", i + 2)) {
        std::string_view line = head.substr(i + 2, head.find("\r\n", i + 2) - (i + 2));
        if (line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
            line.remove_prefix(name.size());
            size_t from = line.find_first_not_of(" \t");
            size_t to = line.find_last_not_of(" \t");
            return from == std::string_view::npos ? "" : line.substr(from, to - from + 1);
        }
    }
    return std::nullopt;
}

// The Content-Length of head, or -1 without one.
long contentLength(std::string_view head) {
    std::optional<std::string_view> v = field(head, "content-length:");
    if (!v) {
        return -1;
    }
    long n = 0;
    for (size_t pos = 0; pos < v->size() && (*v)[pos] >= '0' && (*v)[pos] <= '9'; ++pos) {
        n = std::min<long>(n * 10 + ((*v)[pos] - '0'), maxReplyBytes);
    }
    return n;
}

// True when the body of head is chunked: chunked is its last transfer coding.
bool chunked(std::string_view head) {
    std::optional<std::string_view> v = field(head, "transfer-encoding:");
    if (!v || v->size() < 7) {
        return false;
    }
    std::string_view last = v->substr(v->size() - 7);
    size_t before = v->find_last_not_of(" \t", v->size() - 8);
    return strncasecmp(last.data(), "chunked", 7) == 0 &&
           (v->size() == 7 || (before != std::string_view::npos && (*v)[before] == ','));
}

// A chunked body, decoded as far as it has come.
struct Dechunked {
    enum class State { complete, partial, malformed } state;
    std::string data;
};

// Decodes body: chunks of a hexadecimal size (with extensions after ';' left
// aside), their data and CRLF, up to the last chunk of size 0 and the
// trailer fields after it, which end at an empty line.
Dechunked dechunk(std::string_view body) {
    Dechunked out{Dechunked::State::partial, ""};
    while (true) {
        size_t eol = body.find("\r\n");
        if (eol == std::string_view::npos) {
            return out;
        }
        std::string_view line = body.substr(0, eol);
        line = line.substr(0, line.find(';'));
        size_t size = 0;
        size_t digits = 0;
        for (char ch : line) {
            int v = ch >= '0' && ch <= '9'   ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : -1;
            if (v < 0 || ++digits > 8) {
                out.state = Dechunked::State::malformed;
                return out;
            }
            size = size * 16 + static_cast<size_t>(v);
        }
        if (digits == 0) {
            out.state = Dechunked::State::malformed;
            return out;
        }
        body.remove_prefix(eol + 2);
        if (size == 0) {
            // The trailer ends at an empty line: at once, or after its fields.
            bool ended =
                body.starts_with("\r\n") || body.find("\r\n\r\n") != std::string_view::npos;
            out.state = ended ? Dechunked::State::complete : Dechunked::State::partial;
            return out;
        }
        if (body.size() < size + 2) {
            out.data.append(body.substr(0, std::min(size, body.size())));
            return out;
        }
        if (body.substr(size, 2) != "\r\n") {
            out.state = Dechunked::State::malformed;
            return out;
        }
        out.data.append(body.substr(0, size));
        body.remove_prefix(size + 2);
    }
}

// Puts text in double quotes with C escapes, cut after maxQuotedBytes.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char ch : text.substr(0, maxQuotedBytes)) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch >= 0x20 && ch < 0x7f) {
            out += static_cast<char>(ch);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", ch);
            out += esc;
        }
    }
    out += text.size() > maxQuotedBytes ? "\"..." : "\"";
    return out;
}

}  // namespace

bool replyComplete(std::string_view reply) {
    size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        return false;
    }
    std::string_view head = reply.substr(0, headEnd + 2);
    if (chunked(head)) {
        return dechunk(reply.substr(headEnd + 4)).state != Dechunked::State::partial;
    }
    long n = contentLength(head);
    return n >= 0 && reply.size() >= headEnd + 4 + static_cast<size_t>(n);
}

Error checkReply(std::string_view reply) {
    if (reply.empty()) {
        return Error("connection closed without a reply");
    }
    size_t headEnd = reply.find("\r\n\r\n");
    bool statusLine = reply.size() >= 13 && reply.starts_with("HTTP/1.") && reply[8] == ' ' &&
                      reply.find_first_not_of("0123456789", 9) == 12 &&
                      (reply[12] == ' ' || reply[12] == '\r');
    if (headEnd == std::string_view::npos || !statusLine) {
        return Error("malformed reply " + quote(reply));
    }
    if (std::string_view status = reply.substr(9, 3); status != "200") {
        return Error("status " + std::string(status));
    }
    std::string_view head = reply.substr(0, headEnd + 2);
    std::string_view body = reply.substr(headEnd + 4);
    if (chunked(head)) {
        // However the body is framed, it is its data that must be "ok".
        Dechunked d = dechunk(body);
        switch (d.state) {
        case Dechunked::State::complete:
            return d.data == "ok" ? Error() : Error("body " + quote(d.data));
        case Dechunked::State::partial:
            return Error("body cut short at " + quote(d.data));
        case Dechunked::State::malformed:
            return Error("malformed chunked body " + quote(body));
        }
    }
    if (long n = contentLength(head); n >= 0) {
        if (body.size() < static_cast<size_t>(n)) {
            return Error("body cut short at " + quote(body));
        }
        body = body.substr(0, static_cast<size_t>(n));
    }
    if (body != "ok") {
        return Error("body " + quote(body));
    }
    return {};
}

}  // namespace probe
