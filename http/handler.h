#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "http/header.h"
#include "http/madetext.h"

namespace http {

// A request as the server hands it to a handler. Every view points into the
// connection's buffer and is valid only for the duration of the call.
struct Request {
    std::string_view method;
    std::string_view target;  // as sent: "*", "/p?q", "http://h/p?q" or "host:port"
    std::string_view path;    // the target's path as sent, without the query; may be empty
    std::string_view query;   // after the '?', without it
    int major = 1;
    int minor = 1;
    std::string_view fields;  // the header lines as sent, each ending in CRLF

    // True when the request's version is at least major.minor.
    bool atLeast(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
};

// What a handler writes its reply to. The first write sends status 200
// unless writeHeader chose another; headers set after that are ignored.
class ResponseWriter {
public:
    virtual Header& header() = 0;
    virtual void writeHeader(int status) = 0;
    // Returns how many bytes were taken; fewer than given once the client is gone.
    virtual size_t write(std::string_view body) = 0;

    // The same as header().set(name, m.whole()) and write(m.whole()). A writer
    // that sends a long text as the socket drains makes it a piece at a time
    // instead; the bytes sent are the same.
    virtual void setMade(std::string_view name, const MadeText& m) {
        header().set(name, m.whole());
    }

    virtual size_t writeMade(const MadeText& m) { return write(m.whole()); }

protected:
    ~ResponseWriter() = default;
};

using Handler = std::function<void(ResponseWriter& w, const Request& req)>;

}  // namespace http
