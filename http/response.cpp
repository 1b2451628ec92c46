#include "http/response.h"

#include <cstring>

#include "base/bytes.h"
#include "base/text.h"
#include "http/status.h"

namespace http {

namespace {

constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void twoDigits(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// Appends a, then b, to out with one check for room. The size passed to the
// operation is not used: a growing string may hand over its new capacity.
void appendBoth(std::string& out, std::string_view a, std::string_view b) {
    size_t at = out.size();
    size_t total = at + a.size() + b.size();
    out.resize_and_overwrite(total, [&](char* p, size_t) {
        std::memcpy(p + at, a.data(), a.size());
        copyBytes(p + at + a.size(), b.data(), b.size());
        return total;
    });
}

void appendHex(std::string& out, size_t v) {
    char tmp[24];
    char* p = tmp + sizeof tmp;
    do {
        *--p = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v != 0);
    out.append(p, static_cast<size_t>(tmp + sizeof tmp - p));
}

}  // namespace

// Gathers a reply head in a stack buffer and appends it to out in one go; a
// head too long for the buffer spills over as it grows.
class HeadBuf {
public:
    explicit HeadBuf(std::string& out) : out_(out) {}

    ~HeadBuf() { flush(); }

    HeadBuf(const HeadBuf&) = delete;
    HeadBuf& operator=(const HeadBuf&) = delete;

    HeadBuf& put(std::string_view s) {
        if (n_ + s.size() > sizeof buf_) {
            flush();
            if (s.size() > sizeof buf_) {
                sink(s);
                return *this;
            }
        }
        std::memcpy(buf_ + n_, s.data(), s.size());
        n_ += s.size();
        return *this;
    }

    HeadBuf& number(size_t v) {
        char tmp[24];
        char* p = tmp + sizeof tmp;
        do {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        return put({p, static_cast<size_t>(tmp + sizeof tmp - p)});
    }

    // Header values are free of line breaks: Header turns them into spaces.
    HeadBuf& field(std::string_view name, std::string_view value) {
        return put(name).put(": ").put(value).put("\r\n");
    }

    void flush() {
        sink({buf_, n_});
        n_ = 0;
    }

    // Puts a made text here: it and all that follows go to stream.
    void made(ReplyStream& stream, const Recipe* recipe, size_t kept, size_t len) {
        flush();
        stream.addMade(recipe, kept, len);
        stream_ = &stream;
    }

private:
    void sink(std::string_view s) {
        if (stream_ != nullptr) {
            stream_->addText(s);
        } else {
            out_.append(s);
        }
    }

    std::string& out_;
    ReplyStream* stream_ = nullptr;
    size_t n_ = 0;
    char buf_[1024];
};

namespace {

// Writes the handler's fields, sorted by name so that replies do not depend
// on the order in which a handler set them, each one that made(i, hb) does
// not write itself. Connection is left to the caller.
template <class Made>
void writeFields(const Header& header, HeadBuf& hb, Made made) {
    constexpr size_t maxSorted = 64;
    size_t n = header.size();
    size_t order[maxSorted];
    size_t m = n < maxSorted ? n : maxSorted;
    for (size_t i = 0; i < m; ++i) {
        size_t j = i;
        while (j > 0 && header.name(order[j - 1]) > header.name(i)) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = i;
    }
    for (size_t k = 0; k < n; ++k) {
        size_t i = k < m ? order[k] : k;
        std::string_view name = header.name(i);
        if (!equalFold(name, "Connection") && !made(i, hb)) {
            hb.field(name, header.value(i));
        }
    }
}

}  // namespace

std::string_view DateCache::now() {
    struct timespec ts {};

    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    if (ts.tv_sec != sec_) {
        sec_ = ts.tv_sec;

        struct tm tm {};

        ::gmtime_r(&sec_, &tm);
        // "Mon, 02 Jan 2006 15:04:05 GMT"
        std::memcpy(buf_, days[tm.tm_wday], 3);
        std::memcpy(buf_ + 3, ", ", 2);
        twoDigits(buf_ + 5, tm.tm_mday);
        buf_[7] = ' ';
        std::memcpy(buf_ + 8, months[tm.tm_mon], 3);
        buf_[11] = ' ';
        int year = tm.tm_year + 1900;
        twoDigits(buf_ + 12, year / 100);
        twoDigits(buf_ + 14, year % 100);
        buf_[16] = ' ';
        twoDigits(buf_ + 17, tm.tm_hour);
        buf_[19] = ':';
        twoDigits(buf_ + 20, tm.tm_min);
        buf_[22] = ':';
        twoDigits(buf_ + 23, tm.tm_sec);
        std::memcpy(buf_ + 25, " GMT", 4);
    }
    return {buf_, 29};
}

void Response::reset(std::string* out, const ReplyContext& rc) {
    if (madeUsed_) {
        dropMade();
    }
    header_.clear();
    late_.clear();
    out_ = out;
    rc_ = rc;
    status_ = 0;
    headWritten_ = false;
    chunked_ = false;
    close_ = false;
    written_ = 0;
    buffered_ = 0;
}

void Response::writeHeader(int status) {
    if (status_ == 0 && !headWritten_) {
        status_ = status;
    }
}

size_t Response::write(std::string_view body) {
    if (status_ == 0) {
        status_ = 200;
    }
    if (!bodyAllowed(status_)) {
        return 0;
    }
    written_ += body.size();
    if (!headWritten_) {
        if (buffered_ + body.size() <= bufferBytes) {
            if (!rc_.head) {
                copyBytes(buf_ + buffered_, body.data(), body.size());
            }
            buffered_ += body.size();
            return body.size();
        }
        writeHead(false, {});
        emitBody({buf_, buffered_});
        buffered_ = 0;
    }
    emitBody(body);
    return body.size();
}

void Response::setMade(std::string_view name, const MadeText& m) {
    if (status_ != 0) {
        return;  // as a field set once the status is chosen
    }
    if (m.length() <= bufferBytes || madeFields_ == maxMadeFields ||
        name.size() > sizeof made_[0].name) {
        header_.set(name, m.whole());
        return;
    }
    header_.set(name, {});
    if (!header_.has(name)) {
        return;  // not a token
    }
    madeUsed_ = true;
    lastValid_ = false;  // this head is not the last one's
    size_t i = 0;
    while (i < madeFields_ && !equalFold(name, {made_[i].name, made_[i].nameLen})) {
        ++i;  // a field set again takes the place of the one before
    }
    madeFields_ += i == madeFields_;
    MadeField& f = made_[i];
    std::memcpy(f.name, name.data(), name.size());
    f.nameLen = name.size();
    f.recipe = m.recipe;
    f.kept = stream_.keep(m.source, m.holder);
    f.len = m.source.size();
}

// As write(m.whole()) would, with the text made later when it is long: then
// it cannot fit the buffer, and the head goes out before it.
size_t Response::writeMade(const MadeText& m) {
    size_t n = m.length();
    if (n <= bufferBytes) {
        return write(m.whole());
    }
    if (status_ == 0) {
        status_ = 200;
    }
    if (!bodyAllowed(status_)) {
        return 0;
    }
    madeUsed_ = true;
    written_ += n;
    if (!headWritten_) {
        writeHead(false, {});
        emitBody({buf_, buffered_});
        buffered_ = 0;
    }
    if (rc_.head) {
        return n;
    }
    if (chunked_) {
        std::string size;
        appendHex(size, n);
        put(size);
        put("\r\n");
    }
    stream_.addMade(m.recipe, stream_.keep(m.source, m.holder), m.source.size());
    streaming_ = true;
    if (chunked_) {
        put("\r\n");
    }
    return n;
}

bool Response::putMadeField(size_t i, HeadBuf& hb) {
    std::string_view name = header_.name(i);
    if (!header_.value(i).empty()) {
        return false;
    }
    for (size_t k = 0; k < madeFields_; ++k) {
        MadeField& f = made_[k];
        if (f.recipe != nullptr && equalFold(name, {f.name, f.nameLen})) {
            hb.put(name).put(": ");
            hb.made(stream_, f.recipe, f.kept, f.len);
            hb.put("\r\n");
            f.recipe = nullptr;  // one field each
            streaming_ = true;
            return true;
        }
    }
    return false;
}

void Response::put(std::string_view s) {
    if (streaming_) {
        stream_.addText(s);
    } else {
        out_->append(s);
    }
}

void Response::dropMade() {
    madeUsed_ = false;
    streaming_ = false;
    madeFields_ = 0;
    stream_.clear();
}

void Response::finish() {
    if (!headWritten_) {
        // The whole body is in buf_, so it goes out plain, right after the head.
        writeHead(true, rc_.head ? std::string_view() : std::string_view(buf_, buffered_));
        buffered_ = 0;
        return;
    }
    if (chunked_) {
        put("0\r\n\r\n");
    }
}

void Response::emitBody(std::string_view data) {
    if (rc_.head || data.empty()) {
        return;
    }
    if (chunked_) {
        std::string size;
        appendHex(size, data.size());
        put(size);
        put("\r\n");
        put(data);
        put("\r\n");
        return;
    }
    put(data);
}

// Writes the status line and the headers, then body. final says the handler
// has returned, so the whole body is known.
void Response::writeHead(bool final, std::string_view body) {
    headWritten_ = true;
    if (status_ == 0) {
        status_ = 200;
    }
    // Fields the same as the last head's say the same: most replies repeat it.
    bool sameFields = lastValid_ && header_.mark() == lastMark_;
    if (!sameFields) {
        lastFacts_.close = hasToken(header_.get("Connection"), "close");
        lastFacts_.lengthSet = header_.has("Content-Length");
    }
    bool handlerClose = lastFacts_.close;
    bool lengthSet = lastFacts_.lengthSet;
    close_ =
        !rc_.keepAlive || (rc_.shuttingDown != nullptr && rc_.shuttingDown->load()) || handlerClose;

    bool bodyOk = bodyAllowed(status_);
    bool sendLength = false;
    size_t length = 0;
    if (rc_.head || !bodyOk) {
        sendLength = final && bodyOk && !lengthSet && written_ > 0;
        length = written_;
    } else if (!lengthSet) {
        if (final) {
            sendLength = true;
            length = buffered_;
        } else if (rc_.http11) {
            chunked_ = true;
        } else {
            close_ = true;
        }
    }

    std::string_view date;
    time_t dateSecond = -1;  // no Date field
    if (rc_.date != nullptr) {
        date = rc_.date->now();
        dateSecond = rc_.date->second();
    }
    HeadKey key{status_, rc_.http11,   sendLength, chunked_,
                close_,  handlerClose, dateSecond, sendLength ? length : 0};
    if (sameFields && key == lastKey_) {
        appendBoth(*out_, lastHead_, body);
        return;
    }
    newHead(key, date, body);
}

void Response::newHead(const HeadKey& k, std::string_view date, std::string_view body) {
    size_t start = out_->size();
    formatHead(k, date, header_.get("Connection"));
    if (streaming_) {
        stream_.addText(body);  // a head with a made field is nobody's next
        return;
    }
    lastHead_.assign(*out_, start);
    lastKey_ = k;
    lastMark_ = header_.mark();
    lastValid_ = true;
    out_->append(body);
}

void Response::formatHead(const HeadKey& k, std::string_view date, std::string_view connection) {
    HeadBuf hb(*out_);
    hb.put(k.http11 ? "HTTP/1.1 " : "HTTP/1.0 ")
        .number(static_cast<size_t>(k.status < 0 ? 0 : k.status));
    hb.put(" ").put(statusText(k.status)).put("\r\n");
    if (madeFields_ == 0) {
        writeFields(header_, hb, [](size_t, HeadBuf&) { return false; });
    } else {
        // A made field stands where its empty stand-in does.
        writeFields(header_, hb, [&](size_t i, HeadBuf& b) { return putMadeField(i, b); });
    }
    if (!header_.has("Date") && !date.empty()) {
        hb.field("Date", date);
    }
    if (k.sendLength) {
        hb.put("Content-Length: ").number(k.length).put("\r\n");
    }
    if (k.chunked) {
        hb.put("Transfer-Encoding: chunked\r\n");
    }
    if (k.close) {
        if (k.handlerClose || k.http11) {
            hb.put("Connection: close\r\n");
        }
    } else if (!k.http11) {
        hb.put("Connection: keep-alive\r\n");
    } else if (!connection.empty()) {
        hb.field("Connection", connection);
    }
    hb.put("\r\n");
}

}  // namespace http
