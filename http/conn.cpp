#include "http/conn.h"

#include <algorithm>

namespace http {

namespace {

// HTTP/1.0 requests get "HTTP/1.0" replies; every other version gets "HTTP/1.1".
bool speaks11(const Head& h) {
    return !(h.major == 1 && h.minor == 0);
}

// Room for the head that the reader makes in place: a Head declared in full
// would be made twice for every request.
union HeadSlot {
    HeadSlot() {}

    Head h;
};

// Whether the client asked to keep the connection for another request.
bool clientKeeps(const Head& h) {
    if (h.connectionClose || h.ignoredTransferEncoding) {
        return false;
    }
    return speaks11(h) || h.connectionKeepAlive;
}

}  // namespace

void Conn::renew() {
    std::destroy_at(this);
    std::construct_at(this);
}

Conn::Next Conn::onBytes(std::string_view data, ConnEnv& env) {
    if (phase_ != Phase::head) [[unlikely]] {
        switch (phase_) {
        case Phase::head:
            break;
        case Phase::done:
            return Next::close;
        case Phase::stream:
            return goOnStream(data, env);
        case Phase::body: {
            // The body arriving in data is thrown away; kept_ has what its reply needs.
            size_t used = 0;
            Next n = finishBody(data, used, env);
            if (phase_ == Phase::stream) {
                return startStream(data, used, false, n, env);
            }
            if (phase_ != Phase::head || n != Next::read) {
                return n;
            }
            data.remove_prefix(used);
            break;
        }
        }
    }
    if (in_.empty()) {
        return process(data, false, env);
    }
    grow(in_.size() + data.size(), env.smallBuffer);
    in_.append(data);
    return process(in_, true, env);
}

void Conn::grow(size_t need, size_t small) {
    size_t cap = in_.capacity();
    if (need <= cap) {
        return;
    }
    // A string's own growth may double past what is wanted: build the new one to size.
    std::string bigger;
    bigger.reserve(newCapacity(cap, need, small));
    bigger.append(in_);
    in_.swap(bigger);
}

// Serves the requests in buf one after another. owned says buf is in_.
Conn::Next Conn::process(std::string_view buf, bool owned, ConnEnv& env) {
    size_t pos = 0;
    while (pos < buf.size()) {
        if (env.out.size() >= env.outLimit && !env.out.empty()) {
            keep(buf, pos, buf.size(), owned);
            return Next::more;
        }
        HeadSlot slot;
        Head& h = slot.h;
        HeadReader::Step s = reader_.next(buf.substr(pos), h);
        pos += s.skipped;
        switch (s.status) {
        case HeadReader::Status::head:
            break;
        case HeadReader::Status::needMore:
            keep(buf, pos, buf.size(), owned);
            return Next::read;
        case HeadReader::Status::fault:
            return fault(rawReply(s.error), env);
        case HeadReader::Status::tooLarge:
            return fault(rawTooLarge(), env);
        }
        pos += h.length;
        size_t used = 0;
        Next n = startRequest(h, buf.substr(pos), used, env);
        pos += used;
        if (phase_ > Phase::done) [[unlikely]] {
            return notInHead(buf, pos, owned, n, env);
        }
        if (n != Next::read) {
            return endAfterReply(n, pos < buf.size());
        }
    }
    // Every byte read has been served, the usual end: nothing is kept.
    if (owned || pos < buf.size()) {
        keep(buf, pos, buf.size(), owned);
    }
    return Next::read;
}

Conn::Next Conn::notInHead(std::string_view buf, size_t pos, bool owned, Next n, ConnEnv& env) {
    if (phase_ == Phase::stream) {
        return startStream(buf, pos, owned, n, env);
    }
    // The body is thrown away as it arrives; kept_ holds what the reply needs.
    keep(buf, pos, pos, owned);
    return Next::read;
}

// Leaves in_ holding buf[from, to), or no buffer at all when that is empty.
// A buf that is not in_ comes only while in_ is empty, and so holds no buffer.
void Conn::keep(std::string_view buf, size_t from, size_t to, bool owned) {
    if (!owned) {
        if (from < to) {
            in_.assign(buf.substr(from, to - from));
        }
        return;
    }
    in_.erase(to);
    in_.erase(0, from);
    if (in_.empty()) {
        std::string().swap(in_);
    }
}

// Ends the connection after the reply to a request; unread says the client
// sent bytes after it.
Conn::Next Conn::endAfterReply(Next n, bool unread) {
    if (n == Next::close && unread) {
        n = Next::linger;  // bytes the client sent after this request go unread
    }
    phase_ = Phase::done;
    releaseBuffers();
    return n;
}

Conn::Next Conn::startRequest(const Head& h, std::string_view rest, size_t& used, ConnEnv& env) {
    fresh_ = false;
    ++headsDone_;
    optionsStar_ = h.method == "OPTIONS" && h.form == TargetForm::asterisk;
    if (h.expectUnsupported) {
        respond(h, After::close, env);
        return h.body == BodyKind::none ? Next::close : Next::linger;
    }
    if (h.body == BodyKind::none) {
        return respond(h, After::keep, env) ? Next::read : Next::close;
    }
    if (h.expectContinue && speaks11(h)) {
        // The body was never asked for: answer without it and close.
        respond(h, After::close, env);
        return Next::linger;
    }
    uint64_t limit = optionsStar_ ? maxOptionsBodyBytes : maxDiscardBytes;
    chunked_ = h.body == BodyKind::chunked;
    if (!chunked_ && h.contentLength > limit) {
        respond(h, After::bodyTooLong, env);
        return Next::linger;
    }
    // The allowance counts the body's data; its framing has a bound of its own.
    chunk_ = ChunkedDiscarder(limit, maxChunkFramingBytes);
    bodyLeft_ = h.contentLength;
    phase_ = Phase::body;
    keepRequest(h, env);
    return finishBody(rest, used, env);
}

// The handler runs now, while the head is at hand; its reply is written
// once the body has been read, so that the time and a shutdown still decide
// the Date and the close then.
void Conn::keepRequest(const Head& h, ConnEnv& env) {
    kept_ = std::make_unique<Kept>();
    Kept& k = *kept_;
    k.head = h.method == "HEAD";
    k.http11 = speaks11(h);
    k.keeps = clientKeeps(h);
    if (!optionsStar_) {
        k.reply = env.rec.record(*env.handler, requestOf(h));
    }
    k.bytes = sizeof(Kept) + k.reply.heapBytes();
}

// Throws away body bytes from data. Once the body is complete, answers the
// request and returns to reading heads.
Conn::Next Conn::finishBody(std::string_view data, size_t& used, ConnEnv& env) {
    if (!chunked_) {
        used = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, data.size()));
        bodyLeft_ -= used;
        if (bodyLeft_ > 0) {
            return Next::read;
        }
    } else {
        switch (chunk_.feed(data, used)) {
        case ChunkedDiscarder::Result::malformed:
            return fault(rawReply(HeadError::malformed), env);
        case ChunkedDiscarder::Result::tooLong:
            // The byte past the bound is left unread, even if it was the body's last.
            phase_ = Phase::done;
            respondKept(After::bodyTooLong, env);
            if (phase_ != Phase::stream) {
                kept_.reset();
            }
            return Next::linger;
        case ChunkedDiscarder::Result::needMore:
            return Next::read;
        case ChunkedDiscarder::Result::done:
            break;
        }
    }
    phase_ = Phase::head;
    bool keeps = respondKept(After::keep, env);
    if (phase_ == Phase::stream) {
        return keeps ? Next::read : used < data.size() ? Next::linger : Next::close;
    }
    kept_.reset();
    if (keeps) {
        return Next::read;
    }
    phase_ = Phase::done;
    return used < data.size() ? Next::linger : Next::close;
}

Request requestOf(const Head& h) {
    Request req;
    req.method = h.method;
    req.target = h.target;
    req.path = h.path;
    req.query = h.query;
    req.major = h.major;
    req.minor = h.minor;
    req.fields = h.fields;
    return req;
}

// Prepares the writer for a reply.
void Conn::reset(ConnEnv& env, bool head, bool http11, bool keepAlive) {
    ReplyContext rc;
    rc.head = head;
    rc.http11 = http11;
    rc.keepAlive = keepAlive;
    rc.shuttingDown = env.shuttingDown;
    rc.date = &env.date;
    env.w.reset(&env.out, rc);
}

// Runs the handler for h and returns whether the connection stays open.
bool Conn::respond(const Head& h, After after, ConnEnv& env) {
    reset(env, h.method == "HEAD", speaks11(h), after == After::keep && clientKeeps(h));
    if (h.expectUnsupported) {
        env.w.header().set("Connection", "close");
        env.w.writeHeader(417);
    } else if (optionsStar_) {
        answerOptionsStar(after, env);
    } else {
        (*env.handler)(env.w, requestOf(h));
    }
    env.w.finish();
    if (env.w.streaming()) [[unlikely]] {
        takeStream(env);
    }
    return !env.w.closeAfter();
}

bool Conn::respondKept(After after, ConnEnv& env) {
    const Kept& k = *kept_;
    reset(env, k.head, k.http11, after == After::keep && k.keeps);
    if (optionsStar_) {
        answerOptionsStar(after, env);
    } else {
        k.reply.replay(env.w);
    }
    env.w.finish();
    if (env.w.streaming()) [[unlikely]] {
        takeStream(env);
    }
    return !env.w.closeAfter();
}

void Conn::answerOptionsStar(After after, ConnEnv& env) {
    if (after == After::bodyTooLong) {
        // The close is named even on HTTP/1.0, whose replies otherwise leave it unsaid.
        env.w.header().set("Connection", "close");
    }
    env.w.writeHeader(200);
}

Conn::Next Conn::fault(std::string_view reply, ConnEnv& env) {
    env.out.append(reply);
    phase_ = Phase::done;
    releaseBuffers();
    return Next::linger;
}

void Conn::takeStream(ConnEnv& env) {
    if (!kept_) {
        kept_ = std::make_unique<Kept>();
    }
    Kept& k = *kept_;
    k.reply = RecordedReply();  // replayed, if it was one: the stream is all that is left
    k.stream = std::move(env.w.stream());
    env.w.stream().clear();
    k.bytes = sizeof(Kept) + k.stream.heapBytes();
    phase_ = Phase::stream;
}

Conn::Next Conn::startStream(std::string_view buf, size_t pos, bool owned, Next after,
                             ConnEnv& env) {
    keep(buf, pos, buf.size(), owned);
    trimBuffers();  // the head, now answered, may have been long: its room goes now
    kept_->afterStream = after;
    return goOnStream({}, env);
}

Conn::Next Conn::goOnStream(std::string_view data, ConnEnv& env) {
    if (!data.empty()) {
        grow(in_.size() + data.size(), env.smallBuffer);
        in_.append(data);
    }
    size_t room = env.outLimit > env.out.size() ? env.outLimit - env.out.size() : 0;
    if (!kept_->stream.next(env.out, std::max(room, minStreamPiece))) {
        return Next::more;
    }
    Next after = kept_->afterStream;
    kept_.reset();
    phase_ = Phase::head;
    if (after != Next::read) {
        return endAfterReply(after, !in_.empty());
    }
    return in_.empty() ? Next::read : process(in_, true, env);
}

}  // namespace http
