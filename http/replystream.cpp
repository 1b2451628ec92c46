#include "http/replystream.h"

#include <algorithm>

namespace http {

void ReplyStream::addText(std::string_view s) {
    if (s.empty()) {
        return;
    }
    if (!parts_.empty() && parts_.back().recipe == nullptr &&
        parts_.back().from + parts_.back().len == text_.size()) {
        parts_.back().len += s.size();
    } else {
        parts_.push_back({nullptr, text_.size(), s.size()});
    }
    text_.append(s);
}

size_t ReplyStream::keep(std::string_view source, std::string* holder) {
    if (source.data() == lastSource_ && source.size() == lastLen_) {
        return lastKept_;
    }
    lastSource_ = source.data();
    lastLen_ = source.size();
    if (holder != nullptr && taken_.empty() && holder->data() == source.data() &&
        holder->size() == source.size()) {
        taken_ = std::move(*holder);
        lastKept_ = inTaken;
        return lastKept_;
    }
    lastKept_ = text_.size();
    text_.append(source);
    return lastKept_;
}

bool ReplyStream::next(std::string& out, size_t max) {
    size_t start = out.size();
    while (part_ < parts_.size()) {
        size_t grown = out.size() - start;
        if (grown >= max) {
            return false;
        }
        const Part& p = parts_[part_];
        std::string_view b = bytes(p);
        if (p.recipe == nullptr) {
            size_t n = std::min(p.len - cursor_, max - grown);
            out.append(b.substr(cursor_, n));
            cursor_ += n;
        } else {
            cursor_ = p.recipe->make(b, cursor_, out, max - grown);
        }
        if (cursor_ == (p.recipe == nullptr ? p.len : Recipe::done)) {
            ++part_;
            cursor_ = 0;
        }
    }
    return true;
}

void ReplyStream::clear() {
    text_.clear();
    std::string().swap(taken_);
    parts_.clear();
    part_ = 0;
    cursor_ = 0;
    lastSource_ = nullptr;
    lastLen_ = 0;
    lastKept_ = 0;
}

}  // namespace http
