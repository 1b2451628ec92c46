#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/replystream.h"

namespace http {

// The value of the Date header for the current second, formatted at most once
// a second.
class DateCache {
public:
    std::string_view now();

    // The second that the last call of now() formatted, for telling two
    // dates apart without their text; -1 before the first.
    time_t second() const { return sec_; }

private:
    time_t sec_ = -1;
    char buf_[32] = {};
};

class HeadBuf;

// What the connection knows about a request before its handler runs.
struct ReplyContext {
    bool head = false;       // a HEAD request: no body bytes go out
    bool http11 = true;      // version 1.1 or later; otherwise 1.0
    bool keepAlive = false;  // the request and the server both allow another request
    const std::atomic<bool>* shuttingDown = nullptr;
    DateCache* date = nullptr;
};

// The writer handed to handlers. It keeps the body in a 2048-byte buffer, so
// that a reply that fits gets a Content-Length; a larger one goes out chunked
// on HTTP/1.1 and closes the connection on HTTP/1.0. Every byte is appended to
// the output given to reset, for the connection to send.
class Response final : public ResponseWriter {
public:
    static constexpr size_t bufferBytes = 2048;

    // Prepares the writer for one request.
    void reset(std::string* out, const ReplyContext& rc);

    // Once the status is chosen the head is fixed: later fields land in a
    // scratch set that is never sent.
    Header& header() override { return status_ == 0 ? header_ : late_; }

    void writeHeader(int status) override;

    size_t write(std::string_view body) override;

    // A made text no longer than the buffer is made at once; a longer one
    // is kept as its source and made as the socket drains, in stream().
    [[gnu::cold]] void setMade(std::string_view name, const MadeText& m) override;

    [[gnu::cold]] size_t writeMade(const MadeText& m) override;

    // Completes the reply once the handler has returned.
    void finish();

    // True when the reply goes on in stream(): the output given to reset
    // holds its start, and the rest is made from the stream piece by piece.
    bool streaming() const { return streaming_; }

    // The rest of a streaming reply, for the connection to keep and make.
    ReplyStream& stream() { return stream_; }

    // True when the connection must close once this reply is sent.
    bool closeAfter() const { return close_; }

    int status() const { return status_; }

private:
    // What decides a reply's head besides the handler's fields and the date.
    struct HeadKey {
        int status = 0;
        bool http11 = false, sendLength = false, chunked = false, close = false;
        bool handlerClose = false;
        time_t dateSecond = -1;  // the Date field's, as DateCache::second gives it; -1 for none
        size_t length = 0;

        bool operator==(const HeadKey&) const = default;
    };

    // A header field whose value is a long made text, in the head as an
    // empty field until the head is written.
    struct MadeField {
        char name[32];
        size_t nameLen = 0;
        const Recipe* recipe = nullptr;
        size_t kept = 0, len = 0;  // its source, in stream_
    };

    static constexpr size_t maxMadeFields = 2;

    void writeHead(bool final, std::string_view body);
    // Writes a head unlike the last one and keeps it as the last; rare beside
    // the heads that are copied, so it is built for size.
    [[gnu::cold]] void newHead(const HeadKey& k, std::string_view date, std::string_view body);
    // Made when a head differs from the last one, as for a new second's
    // Date: rare beside the heads that are copied, so it is built for size.
    [[gnu::cold]] void formatHead(const HeadKey& k, std::string_view date,
                                  std::string_view connection);
    void emitBody(std::string_view data);
    // Writes field i as a made field, if it is one; false when it is not.
    [[gnu::cold]] bool putMadeField(size_t i, HeadBuf& hb);
    // Appends s to the output, or to the stream once the reply streams.
    void put(std::string_view s);
    // Gives back what the last streaming reply left.
    [[gnu::cold]] void dropMade();

    Header header_;
    Header late_;
    // The last head written and what it was made from: a probe gets the same
    // head for a whole second, so it is copied rather than formatted again.
    std::string lastHead_;
    HeadKey lastKey_;
    Header::Mark lastMark_;  // of header_, as it stood for that head

    // What those fields say about the connection and the length.
    struct {
        bool close = false;      // Connection lists "close"
        bool lengthSet = false;  // Content-Length is set
    } lastFacts_;

    bool lastValid_ = false;
    std::string* out_ = nullptr;
    ReplyContext rc_;
    int status_ = 0;
    bool headWritten_ = false;
    bool chunked_ = false;
    bool close_ = false;
    size_t written_ = 0;  // body bytes the handler wrote
    size_t buffered_ = 0;
    bool madeUsed_ = false;   // a long made text was given since reset
    bool streaming_ = false;  // the reply goes on in stream_
    MadeField made_[maxMadeFields];
    size_t madeFields_ = 0;
    ReplyStream stream_;
    char buf_[bufferBytes];
};

}  // namespace http
