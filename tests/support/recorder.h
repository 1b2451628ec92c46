#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/header.h"

// Test doubles for serving a handler without a connection.
namespace support {

// Records what a handler sends: the status and the headers as they stood at
// the first writeHeader, and every body byte.
class Recorder : public http::ResponseWriter {
public:
    http::Header& header() override { return header_; }

    void writeHeader(int code) override {
        ++writeHeaderCalls;
        if (status != 0) {
            return;
        }
        status = code;
        for (size_t i = 0; i < header_.size(); ++i) {
            sent.add(header_.name(i), header_.value(i));
        }
    }

    size_t write(std::string_view b) override {
        if (status == 0) {
            writeHeader(200);
        }
        body.append(b);
        return b.size();
    }

    void reset() {
        header_.clear();
        sent.clear();
        body.clear();
        status = 0;
        writeHeaderCalls = 0;
    }

    int status = 0;
    int writeHeaderCalls = 0;
    http::Header sent;
    std::string body;

private:
    http::Header header_;
};

// Splits target the way the head parser does: origin form and absolute form
// give a path as sent (empty when the target has none) and a query; "*" and
// an authority give no path. Unlike the parser it takes any bytes, so that
// the router can be fed what a parser would turn away.
inline http::Request makeRequest(std::string_view method, std::string_view target, int minor = 1) {
    http::Request req;
    req.method = method;
    req.target = target;
    req.major = 1;
    req.minor = minor;
    std::string_view rest = target;
    if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        rest.remove_prefix(std::min(rest.find_first_of("/?"), rest.size()));
    } else if (!rest.starts_with('/')) {
        return req;
    }
    size_t q = rest.find('?');
    req.path = rest.substr(0, q);
    if (q != std::string_view::npos) {
        req.query = rest.substr(q + 1);
    }
    return req;
}

}  // namespace support
