#include "http/conn.h"

#include <algorithm>

namespace http {

namespace {

// HTTP/1.0 requests get "HTTP/1.0" replies; every other version gets "HTTP/1.1".
bool speaks11(const Head& h) {
    return !(h.major == 1 && h.minor == 0);
}

// Whether the client asked to keep the connection for another request.
bool clientKeeps(const Head& h) {
    if (h.connectionClose || h.ignoredTransferEncoding) {
        return false;
    }
    return speaks11(h) || h.connectionKeepAlive;
}

}  // namespace

void Conn::releaseBuffers() {
    std::string().swap(in_);
}

Conn::Next Conn::onBytes(std::string_view data, ConnEnv& env) {
    if (phase_ == Phase::done) {
        return Next::close;
    }
    if (phase_ == Phase::body) {
        // in_ holds the head of the request whose body is arriving in data;
        // it is parsed again only once the request is answered.
        size_t used = 0;
        Next n = finishBody(nullptr, data, used, env);
        if (phase_ != Phase::head || n != Next::read) {
            return n;
        }
        in_.clear();
        data.remove_prefix(used);
    }
    if (in_.empty()) {
        return process(data, false, env);
    }
    in_.append(data);
    return process(in_, true, env);
}

// Serves the requests in buf one after another. owned says buf is in_.
Conn::Next Conn::process(std::string_view buf, bool owned, ConnEnv& env) {
    size_t pos = 0;
    auto keep = [&] {
        if (owned) {
            in_.erase(0, pos);
        } else {
            in_.assign(buf.substr(pos));
        }
        if (in_.empty()) {
            releaseBuffers();
        } else if (!owned || pos > 0) {
            progress_ = HeadProgress{};  // in_ now starts with a head not judged yet
        }
    };
    while (true) {
        std::string_view rest = buf.substr(pos);
        if (rest.empty()) {
            keep();
            return Next::read;
        }
        if (env.out.size() >= maxBatchBytes) {
            keep();
            return Next::more;
        }
        if (rest.starts_with("\r\n")) {
            // Empty lines before a request line are ignored; they still count
            // toward the head limit, and dropping them keeps a stream of them
            // from being scanned again and again.
            size_t n = 0;
            while (n + 1 < rest.size() && rest[n] == '\r' && rest[n + 1] == '\n') {
                n += 2;
            }
            pos += n;
            skipped_ += static_cast<uint32_t>(n);
            if (skipped_ >= maxHeadBytes) {
                return fault(rawTooLarge(), env);
            }
            continue;
        }
        size_t limit = maxHeadBytes - skipped_;
        std::string_view view = rest.substr(0, limit);
        // A fault is answered once the line that holds it is complete: the
        // same point of the stream however the bytes were split into reads.
        // A head kept from earlier reads is judged only in the lines that
        // came since, so that one arriving in many pieces is not parsed again
        // and again.
        bool kept = owned && pos == 0;
        Head h;
        HeadError e = kept ? parseHead(view, h, progress_) : parseHead(view, h);
        switch (e) {
        case HeadError::ok:
            break;
        case HeadError::needMore:
            if (view.size() >= limit) {
                return fault(rawTooLarge(), env);
            }
            keep();
            return Next::read;
        case HeadError::malformed:
        case HeadError::unsupportedVersion:
        case HeadError::missingHost:
        case HeadError::malformedHost:
        case HeadError::invalidHeaderName:
        case HeadError::invalidHeaderValue:
        case HeadError::unsupportedTransferEncoding:
            return fault(rawReply(e), env);
        }
        size_t headAt = pos;
        pos += h.length;
        fresh_ = false;
        skipped_ = 0;
        ++headsDone_;
        size_t used = 0;
        Next n = startRequest(h, buf.substr(pos), used, env);
        pos += used;
        if (phase_ == Phase::body) {
            // Keep only the head: the body is thrown away as it arrives.
            if (owned) {
                in_.erase(headAt + h.length);
                in_.erase(0, headAt);
            } else {
                in_.assign(buf.substr(headAt, h.length));
            }
            headBytes_ = static_cast<uint32_t>(h.length);
            progress_ = HeadProgress{};
            return Next::read;
        }
        if (n != Next::read) {
            if (n == Next::close && pos < buf.size()) {
                n = Next::linger;  // bytes the client sent after this request go unread
            }
            phase_ = Phase::done;
            releaseBuffers();
            return n;
        }
    }
}

Conn::Next Conn::startRequest(const Head& h, std::string_view rest, size_t& used, ConnEnv& env) {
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
    return finishBody(&h, rest, used, env);
}

// Throws away body bytes from data. Once the body is complete, answers the
// request and returns to reading heads.
Conn::Next Conn::finishBody(const Head* known, std::string_view data, size_t& used, ConnEnv& env) {
    Head parsed;
    auto head = [&]() -> const Head& {
        if (known == nullptr) {
            parseHead(std::string_view(in_).substr(0, headBytes_), parsed);
            known = &parsed;
        }
        return *known;
    };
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
            respond(head(), After::bodyTooLong, env);
            return Next::linger;
        case ChunkedDiscarder::Result::needMore:
            return Next::read;
        case ChunkedDiscarder::Result::done:
            break;
        }
    }
    phase_ = Phase::head;
    if (respond(head(), After::keep, env)) {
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

// Runs the handler for h and returns whether the connection stays open.
bool Conn::respond(const Head& h, After after, ConnEnv& env) {
    ReplyContext rc;
    rc.head = h.method == "HEAD";
    rc.http11 = speaks11(h);
    rc.keepAlive = after == After::keep && clientKeeps(h);
    rc.shuttingDown = env.shuttingDown;
    rc.date = &env.date;
    env.w.reset(&env.out, rc);
    if (h.expectUnsupported) {
        env.w.header().set("Connection", "close");
        env.w.writeHeader(417);
    } else if (optionsStar_) {
        if (after == After::bodyTooLong) {
            // The close is named even on HTTP/1.0, whose replies otherwise leave it unsaid.
            env.w.header().set("Connection", "close");
        }
        env.w.writeHeader(200);
    } else {
        (*env.handler)(env.w, requestOf(h));
    }
    env.w.finish();
    return !env.w.closeAfter();
}

Conn::Next Conn::fault(std::string_view reply, ConnEnv& env) {
    env.out.append(reply);
    phase_ = Phase::done;
    releaseBuffers();
    return Next::linger;
}

}  // namespace http
