/*
 * Runs a state machine over a chunked body: feed skips chunk data in bulk and hands each framing
 * byte to step. State, current chunk size and both budgets live in the object, so a body may be
 * cut at any byte and continued by the next call. Once the state is done, malformed or tooLong,
 * further calls take nothing and repeat that result; nothing resets it, so each body needs a fresh
 * object.
 */
#include "http/body.h"

#include <algorithm>

#include "http/bytes.h"

namespace http {

namespace {

bool tchar(char c) {
    return is(c, tcharBit);
}

// HTAB, SP, visible ASCII and obs-text: what a field value or a quoted
// string may hold.
bool textByte(char c) {
    return is(c, valueBit);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

bool ChunkedDiscarder::step(char c) {
    // Where a size line may go after a complete size, extension name or value.
    auto next = [this](char b) {
        state_ = b == ';' ? State::extName : State::sizeLf;
        return b == ';' || b == '\r';
    };
    // The state is set even when ok is false; feed then overwrites it with malformed.
    auto to = [this](bool ok, State s) {
        state_ = s;
        return ok;
    };
    switch (state_) {
    case State::sizeStart:
    case State::size: {
        int v = hexValue(c);
        if (v < 0) {
            // A size needs at least one digit, so ';' or CR in sizeStart is refused.
            return state_ == State::size && next(c);
        }
        // Sizes must fit in 63 bits, so no digit may be shifted into the top bit.
        if ((remaining_ >> 59) != 0) {
            // 7fffffffffffffff passes, while 8000000000000000 fails at its last digit, when
            // remaining_ is already 2^59.
            return false;
        }
        remaining_ = remaining_ * 16 + static_cast<uint64_t>(v);
        return to(true, State::size);
    }
    case State::extName:
        return to(tchar(c), State::extNameRest);
    case State::extNameRest:
        // A name may stand without a value, as in ";a;b=c".
        return tchar(c) || (c == '=' ? to(true, State::extValue) : next(c));
    case State::extValue:
        return to(tchar(c) || c == '"', c == '"' ? State::extQuoted : State::extToken);
    case State::extToken:
        return tchar(c) || next(c);
    case State::extQuoted:
        // Tested before textByte, which accepts both bytes as ordinary text.
        if (c == '"' || c == '\\') {
            return to(true, c == '"' ? State::extQuoteEnd : State::extEscape);
        }
        return textByte(c);
    case State::extEscape:
        return to(textByte(c), State::extQuoted);
    case State::extQuoteEnd:
        return next(c);
    case State::sizeLf:
        // A zero size leads to the trailers, so the data state is entered only with bytes to skip
        // and each pass through it in feed makes progress.
        return to(c == '\n', remaining_ == 0 ? State::trailerStart : State::data);
    case State::dataCr:
        return to(c == '\r', State::dataLf);
    case State::dataLf:
        return to(c == '\n', State::sizeStart);
    case State::trailerStart:
        return c == '\r' ? to(true, State::lastLf) : to(tchar(c), State::trailerName);
    case State::trailerName:
        return tchar(c) || (c == ':' && to(true, State::trailerValue));
    case State::trailerValue:
        return textByte(c) || (c == '\r' && to(true, State::trailerLf));
    case State::trailerLf:
        return to(c == '\n', State::trailerStart);
    case State::lastLf:
        return to(c == '\n', State::done);
    // feed doesn't call step in these states.
    case State::data:
    case State::done:
    case State::malformed:
    case State::tooLong:
        return false;
    }
    return false;
}

ChunkedDiscarder::Result ChunkedDiscarder::feed(std::string_view in, size_t& used) {
    used = 0;
    while (used < in.size() && state_ != State::done && state_ != State::malformed &&
           state_ != State::tooLong) {
        if (state_ == State::data) {
            // Data is skipped whole, whatever it holds.
            size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - used));
            // A piece that overruns is refused whole: with dataLeft_ at 3 and 5 bytes to take,
            // used doesn't move.
            if (take > dataLeft_) {
                state_ = State::tooLong;
                break;
            }
            used += take;
            remaining_ -= take;
            dataLeft_ -= take;
            if (remaining_ == 0) {
                state_ = State::dataCr;
            }
            continue;
        }
        // Checked before the byte is judged, so a bad byte past the budget gives tooLong, not
        // malformed. The shortest body, "0\r\n\r\n", needs a budget of 5.
        if (framingLeft_ == 0) {
            state_ = State::tooLong;
            break;
        }
        --framingLeft_;
        // The offending byte is charged to the budget but not counted in used.
        if (!step(in[used])) {
            state_ = State::malformed;
            break;
        }
        ++used;
    }
    if (state_ == State::done) {
        return Result::done;
    }
    if (state_ == State::malformed) {
        return Result::malformed;
    }
    // Any other state means the input ran out mid-body, as it does for an empty in.
    return state_ == State::tooLong ? Result::tooLong : Result::needMore;
}

}  // namespace http
