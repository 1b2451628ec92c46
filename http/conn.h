#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/handler.h"
#include "http/head.h"
#include "http/headreader.h"
#include "http/heap.h"
#include "http/rawreply.h"
#include "http/recorder.h"
#include "http/replystream.h"
#include "http/response.h"

namespace http {

// What every connection of one loop shares: the handler, the writers that
// are reused for each request, and the output waiting to be sent.
struct ConnEnv {
    const Handler* handler = nullptr;
    const std::atomic<bool>* shuttingDown = nullptr;
    Response w;
    Recorder rec;  // for requests whose reply waits for the end of their body
    DateCache date;
    std::string out;  // replies for the connection being served, not yet sent
    // The connection stops parsing requests once out holds this much; it
    // always answers one. The server sets it to what the connection may hold.
    size_t outLimit = 64 * 1024;
    // The read buffer grows in doublings, but not past this unless it must
    // hold more, so that a server can tell in advance how much space reads
    // within it take; room for more is given ahead by reserveInput.
    size_t smallBuffer = 16 * 1024;
};

// The request a handler is given for h. Its views point where h's do.
Request requestOf(const Head& h);

// One connection's protocol state: it turns the bytes a client sends into
// replies, with no I/O of its own. The server reads, writes and keeps time.
class Conn {
public:
    enum class Next : uint8_t {
        read,    // wait for more bytes
        more,    // send env.out, then call resume: buffered requests remain
        close,   // send env.out, then close
        linger,  // send env.out, close the sending side, drain a while, close
    };

    // Replies go out once env.out holds this much, so that a client that
    // pipelines without reading cannot make the server buffer without bound.
    static constexpr size_t maxBatchBytes = 64 * 1024;

    // Discarded request bodies longer than this close the connection instead.
    // The bounds on bodies count data bytes, not the framing of chunks.
    static constexpr uint64_t maxDiscardBytes = 256 * 1024;

    // The body of an OPTIONS * request is read up to this many bytes.
    static constexpr uint64_t maxOptionsBodyBytes = 4096;

    // A chunked body with more framing than this (sizes, extensions, trailer
    // fields, line ends) closes the connection too, so that one made of
    // framing alone cannot keep it reading.
    static constexpr uint32_t maxChunkFramingBytes = 64 * 1024;

    // trimBuffers leaves a buffer alone while it has no more spare room than this.
    static constexpr size_t maxSpareBytes = 16 * 1024;

    // A reply made as the socket drains puts at least this much in env.out
    // at a time, however little room env.outLimit leaves.
    static constexpr size_t minStreamPiece = 4 * 1024;

    // Takes bytes just read from the client; appends replies to env.out.
    Next onBytes(std::string_view data, ConnEnv& env);

    // Goes on with requests that are already buffered.
    Next resume(ConnEnv& env) { return onBytes({}, env); }

    // No request has been read yet on this connection.
    bool fresh() const { return fresh_; }

    // A reply is being made as the socket drains: resume goes on with it.
    bool streaming() const { return phase_ == Phase::stream; }

    // Waiting for a request head, with no request in progress.
    bool awaitingHead() const { return phase_ == Phase::head; }

    // Bytes of the next request already received.
    size_t buffered() const { return phase_ == Phase::head ? in_.size() : 0; }

    // Counts request heads completed, so the server can restart the head clock.
    uint32_t headsDone() const { return headsDone_; }

    // Frees the buffers of a connection that is closing or idle.
    void releaseBuffers() {
        freeString(in_);
        kept_.reset();
    }

    // Makes this the state of a connection that has read nothing, with no
    // buffer, as for the next connection its record serves.
    void renew();

    // Bytes the connection's buffers take on the heap, used or not.
    [[gnu::always_inline]] size_t heldBytes() const {
        return heapBytes(in_) + (kept_ ? kept_->bytes : 0);
    }

    // How much the read buffer's space grows when n more bytes arrive, in
    // buffers that grow to env.smallBuffer: what onBytes keeps of them cannot
    // take more.
    size_t inputGrowth(size_t n, const ConnEnv& env) const {
        size_t cap = in_.capacity();
        size_t need = in_.size() + n;
        return need <= cap ? 0 : newCapacity(cap, need, env.smallBuffer) - heapBytes(in_);
    }

    // Gives the read buffer room for `bytes` in all, so that reads up to that
    // take no more space.
    void reserveInput(size_t bytes) { grow(bytes, bytes); }

    // Gives back buffer space far beyond what the buffer now holds, as after
    // a large head whose connection keeps only a few bytes of the next one.
    void trimBuffers() {
        if (in_.capacity() > 4 * in_.size() + maxSpareBytes) {
            in_.shrink_to_fit();
        }
    }

private:
    // head: reading heads; done: the connection ends; body: a request's body
    // is read and dropped; stream: a reply is made as the socket drains, and
    // the requests behind it wait in in_ until it is whole. The last two come
    // after done, so that one comparison tells a request that left the head
    // phase for a while.
    enum class Phase { head, done, body, stream };

    // What a connection keeps beside its read buffer, on the heap. For a
    // request whose body is being discarded, what its reply needs: what the
    // handler did, recorded when the head came, and what decides the reply's
    // head besides it; nothing of the request itself. For a reply made as the
    // socket drains, the rest of it and what comes after it.
    struct Kept {
        RecordedReply reply;
        ReplyStream stream;
        size_t bytes = 0;  // what it holds on the heap, itself among it
        Next afterStream = Next::read;
        bool head = false;   // a HEAD request
        bool http11 = true;  // see speaks11
        bool keeps = false;  // the client asked to keep the connection
    };

    // Whether the connection may serve another request after a reply.
    enum class After {
        keep,         // another request, if the request allows it
        close,        // none
        bodyTooLong,  // none, as the body is longer than the connection reads
    };

    Next process(std::string_view buf, bool owned, ConnEnv& env);
    void keep(std::string_view buf, size_t from, size_t to, bool owned);
    Next endAfterReply(Next n, bool unread);
    // Counts the head h and answers it, or begins to discard its body from rest.
    Next startRequest(const Head& h, std::string_view rest, size_t& used, ConnEnv& env);
    // Keeps what the reply to h needs, for the body phase.
    [[gnu::cold]] void keepRequest(const Head& h, ConnEnv& env);
    [[gnu::cold]] Next finishBody(std::string_view data, size_t& used, ConnEnv& env);
    // Makes room in in_ for `need` bytes in all, growing to at most small
    // unless more is needed.
    [[gnu::cold]] void grow(size_t need, size_t small);

    // The space the read buffer grows to from cap when it must hold need.
    static size_t newCapacity(size_t cap, size_t need, size_t small) {
        size_t want = std::max(need, 2 * cap);
        return need <= small ? std::min(want, small) : want;
    }

    bool respond(const Head& h, After after, ConnEnv& env);
    // Answers the kept request once its body has been read or refused.
    bool respondKept(After after, ConnEnv& env);
    void reset(ConnEnv& env, bool head, bool http11, bool keepAlive);
    void answerOptionsStar(After after, ConnEnv& env);
    Next fault(std::string_view reply, ConnEnv& env);
    // Serves buf[pos...] further after a request that left the head phase:
    // waits for its body, or for the end of its streaming reply.
    [[gnu::cold]] Next notInHead(std::string_view buf, size_t pos, bool owned, Next n,
                                 ConnEnv& env);
    // Takes the rest of a reply that is made as the socket drains: the
    // stream phase begins.
    [[gnu::cold]] void takeStream(ConnEnv& env);
    // Keeps buf[pos...] for later, notes what comes after the reply, and
    // makes its first piece.
    [[gnu::cold]] Next startStream(std::string_view buf, size_t pos, bool owned, Next after,
                                   ConnEnv& env);
    // Makes the next piece of the reply, and goes on as the request said
    // once it is whole. Bytes the client sends meanwhile wait in in_.
    [[gnu::cold]] Next goOnStream(std::string_view data, ConnEnv& env);

    Phase phase_ = Phase::head;
    bool fresh_ = true;
    bool chunked_ = false;
    bool optionsStar_ = false;
    uint32_t headsDone_ = 0;
    HeadReader reader_;      // in the head phase: where the next head stands
    uint64_t bodyLeft_ = 0;  // bytes still to discard of a body with a length
    ChunkedDiscarder chunk_;
    std::string in_;
    std::unique_ptr<Kept> kept_;  // in the body and the stream phases
};

}  // namespace http
