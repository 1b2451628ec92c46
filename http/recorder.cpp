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
uint32_t takeLength(std::string_view text, size_t& at) {
    uint32_t v = 0;
    std::memcpy(&v, text.data() + at, sizeof v);
    at += sizeof v;
    return v;
}

}  // namespace

void RecordedReply::replay(ResponseWriter& w) const {
    std::string_view text = text_;
    size_t at = 0;
    size_t made = 0;
    std::string_view source;  // of the last made text
    // The bytes of a value or a write of length v that start at `from`.
    auto bytes = [&](uint32_t v, size_t from) {
        return (v & sameMark) != 0 ? source : text.substr(from, v & ~(madeMark | sameMark));
    };
    for (uint32_t i = 0; i < fields_; ++i) {
        size_t nameLen = takeLength(text, at);
        uint32_t v = takeLength(text, at);
        std::string_view name = text.substr(at, nameLen);
        std::string_view value = bytes(v, at + nameLen);
        if ((v & madeMark) != 0) {
            source = value;
            w.setMade(name, {recipes_[made++], value});
        } else {
            w.header().add(name, value);
        }
        at += nameLen + ((v & sameMark) != 0 ? 0 : value.size());
    }
    if (status_ != 0) {
        w.writeHeader(status_);
    }
    size_t body = at + writes_ * sizeof(uint32_t);
    for (uint32_t i = 0; i < writes_; ++i) {
        uint32_t v = takeLength(text, at);
        std::string_view b = bytes(v, body);
        if ((v & madeMark) != 0) {
            source = b;
            w.writeMade({recipes_[made++], b});
        } else {
            w.write(b);
        }
        body += (v & sameMark) != 0 ? 0 : b.size();
    }
}

RecordedReply Recorder::record(const Handler& handler, const Request& req) {
    header_.clear();
    late_.clear();
    status_ = 0;
    writes_.clear();
    body_.clear();
    madeCount_ = 0;
    recipes_ = 0;
    sources_.clear();
    lastSource_ = nullptr;
    handler(*this, req);

    RecordedReply r;
    r.status_ = status_;
    r.fields_ = static_cast<uint32_t>(header_.size());
    r.writes_ = static_cast<uint32_t>(writes_.size());
    size_t size = body_.size() + sources_.size() + writes_.size() * sizeof(uint32_t);
    for (size_t i = 0; i < header_.size(); ++i) {
        size += 2 * sizeof(uint32_t) + header_.name(i).size() + header_.value(i).size();
    }
    r.text_.reserve(size);
    putFields(r);
    putWrites(r);
    return r;
}

std::string_view Recorder::placeMade(RecordedReply& r, const Made& m, uint32_t& mark) {
    bool same = recipes_ > 0 && m.from == lastFrom_ && m.len == lastLen_;
    r.recipes_[recipes_++] = m.recipe;
    lastFrom_ = m.from;
    lastLen_ = m.len;
    mark =
        RecordedReply::madeMark | (same ? RecordedReply::sameMark : static_cast<uint32_t>(m.len));
    return same ? std::string_view() : std::string_view(sources_).substr(m.from, m.len);
}

void Recorder::putFields(RecordedReply& r) {
    for (size_t i = 0; i < header_.size(); ++i) {
        std::string_view name = header_.name(i);
        std::string_view value = header_.value(i);
        uint32_t mark = static_cast<uint32_t>(value.size());
        for (size_t k = 0; value.empty() && k < madeCount_; ++k) {
            Made& m = made_[k];
            if (m.nameLen != 0 && !m.used && equalFold(name, {m.name, m.nameLen})) {
                m.used = true;
                value = placeMade(r, m, mark);
                break;
            }
        }
        putLength(r.text_, name.size());
        putLength(r.text_, mark);
        r.text_.append(name).append(value);
    }
}

// The lengths first, then the bytes: the made ones' sources among them.
void Recorder::putWrites(RecordedReply& r) {
    size_t firstMade = recipes_;
    size_t from = lastFrom_, len = lastLen_;
    for (uint32_t n : writes_) {
        uint32_t mark = n;
        if ((n & RecordedReply::madeMark) != 0) {
            placeMade(r, made_[n & ~RecordedReply::madeMark], mark);
        }
        putLength(r.text_, mark);
    }
    // Placed again, the same way, for their bytes.
    recipes_ = firstMade;
    lastFrom_ = from;
    lastLen_ = len;
    size_t plain = 0;
    for (uint32_t n : writes_) {
        if ((n & RecordedReply::madeMark) != 0) {
            uint32_t mark = 0;
            r.text_.append(placeMade(r, made_[n & ~RecordedReply::madeMark], mark));
        } else {
            r.text_.append(std::string_view(body_).substr(plain, n));
            plain += n;
        }
    }
}

Recorder::Made* Recorder::keep(const MadeText& m) {
    if (madeCount_ == RecordedReply::maxMade) {
        return nullptr;
    }
    Made& k = made_[madeCount_++];
    k = Made{};
    k.recipe = m.recipe;
    k.len = m.source.size();
    if (m.source.data() == lastSource_ && madeCount_ > 1 &&
        made_[madeCount_ - 2].len == m.source.size()) {
        k.from = made_[madeCount_ - 2].from;  // the same bytes at the same place
    } else {
        k.from = sources_.size();
        sources_.append(m.source);
    }
    lastSource_ = m.source.data();
    return &k;
}

void Recorder::setMade(std::string_view name, const MadeText& m) {
    if (status_ != 0) {
        return;  // as a field set once the status is chosen
    }
    if (name.size() > sizeof made_[0].name || madeCount_ == RecordedReply::maxMade) {
        header_.set(name, m.whole());
        return;
    }
    header_.set(name, {});
    if (!header_.has(name)) {
        return;  // not a token
    }
    Made* k = keep(m);
    std::memcpy(k->name, name.data(), name.size());
    k->nameLen = name.size();
}

size_t Recorder::writeMade(const MadeText& m) {
    if (status_ == 0) {
        status_ = 200;
    }
    if (!bodyAllowed(status_)) {
        return 0;
    }
    size_t index = madeCount_;
    if (keep(m) == nullptr) {
        return write(m.whole());
    }
    writes_.push_back(RecordedReply::madeMark | static_cast<uint32_t>(index));
    return m.length();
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
