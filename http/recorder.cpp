#include "http/recorder.h"

#include <cstring>

#include "http/status.h"

namespace http {

namespace {

void putLength(std::string& out, size_t n) {
    auto v = static_cast<uint32_t>(n);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads a length that putLength wrote at text[at] and moves at past it.
size_t takeLength(std::string_view text, size_t& at) {
    uint32_t v = 0;
    std::memcpy(&v, text.data() + at, sizeof v);
    at += sizeof v;
    return v;
}

}  // namespace

void RecordedReply::replay(ResponseWriter& w) const {
    std::string_view text = text_;
    size_t at = 0;
    for (uint32_t i = 0; i < fields_; ++i) {
        size_t nameLen = takeLength(text, at);
        size_t valueLen = takeLength(text, at);
        w.header().add(text.substr(at, nameLen), text.substr(at + nameLen, valueLen));
        at += nameLen + valueLen;
    }
    if (status_ != 0) {
        w.writeHeader(status_);
    }
    size_t body = at + writes_ * sizeof(uint32_t);
    for (uint32_t i = 0; i < writes_; ++i) {
        size_t n = takeLength(text, at);
        w.write(text.substr(body, n));
        body += n;
    }
}

RecordedReply Recorder::record(const Handler& handler, const Request& req) {
    header_.clear();
    late_.clear();
    status_ = 0;
    writes_.clear();
    body_.clear();
    handler(*this, req);

    RecordedReply r;
    r.status_ = status_;
    r.fields_ = static_cast<uint32_t>(header_.size());
    r.writes_ = static_cast<uint32_t>(writes_.size());
    size_t size = body_.size() + writes_.size() * sizeof(uint32_t);
    for (size_t i = 0; i < header_.size(); ++i) {
        size += 2 * sizeof(uint32_t) + header_.name(i).size() + header_.value(i).size();
    }
    r.text_.reserve(size);
    for (size_t i = 0; i < header_.size(); ++i) {
        putLength(r.text_, header_.name(i).size());
        putLength(r.text_, header_.value(i).size());
        r.text_.append(header_.name(i)).append(header_.value(i));
    }
    for (uint32_t n : writes_) {
        putLength(r.text_, n);
    }
    r.text_.append(body_);
    return r;
}

void Recorder::writeHeader(int status) {
    if (status_ == 0) {
        status_ = status;
    }
}

size_t Recorder::write(std::string_view body) {
    if (status_ == 0) {
        status_ = 200;
    }
    if (!bodyAllowed(status_)) {
        return 0;
    }
    writes_.push_back(static_cast<uint32_t>(body.size()));
    body_.append(body);
    return body.size();
}

}  // namespace http
