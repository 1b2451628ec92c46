#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/header.h"
#include "http/heap.h"

namespace http {

// A handler's reply, kept to be written later: the fields as they stood
// when the status was chosen, the status, and each body write, packed in
// one buffer of just their size.
class RecordedReply {
public:
    // Does to w what the handler did to its writer. w then makes the same
    // bytes the handler would have made, with the Date and whether the
    // connection closes decided as it writes them.
    void replay(ResponseWriter& w) const;

    // Bytes the reply holds on the heap.
    size_t heapBytes() const { return http::heapBytes(text_); }

private:
    friend class Recorder;

    int status_ = 0;  // 0 when the handler chose none
    uint32_t fields_ = 0;
    uint32_t writes_ = 0;
    // Each field as its name's and its value's lengths, then the two; each
    // write's length; then the body bytes, every write's in turn.
    std::string text_;
};

// The writer that records a handler's reply instead of writing it. It
// answers the handler as Response does: fields set once the status is
// chosen are dropped, and a status without a body takes no body bytes. One
// recorder serves many requests: its storage is kept across reset.
class Recorder final : public ResponseWriter {
public:
    // Runs handler for req and returns what it did.
    RecordedReply record(const Handler& handler, const Request& req);

    Header& header() override { return status_ == 0 ? header_ : late_; }

    void writeHeader(int status) override;

    size_t write(std::string_view body) override;

private:
    Header header_;
    Header late_;
    int status_ = 0;
    std::vector<uint32_t> writes_;
    std::string body_;
};

}  // namespace http
