#include "tests/flood/verdict.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace flood {

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// The value of the Content-Length field of head, which ends before its blank
// line; none when it is missing or not a plain number.
std::optional<size_t> contentLength(std::string_view head) {
    constexpr std::string_view name = "content-length:";
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
        size_t from = at + 2;
        at = head.find("\r\n", from);
        std::string_view line = head.substr(from, at == std::string_view::npos ? at : at - from);
        if (line.size() <= name.size() || !sameLetters(line.substr(0, name.size()), name)) {
            continue;
        }
        std::string_view v = line.substr(name.size());
        v.remove_prefix(std::min(v.find_first_not_of(" \t"), v.size()));
        v = v.substr(0, v.find_last_not_of(" \t") + 1);
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != v.npos) {
            return std::nullopt;
        }
        return std::stoul(std::string(v));
    }
    return std::nullopt;
}

std::string fixed(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

Reply judgeReply(std::string_view got, bool closed) {
    size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return closed ? Reply::other : Reply::incomplete;
    }
    std::optional<size_t> length = contentLength(got.substr(0, end));
    std::string_view body = got.substr(end + 4);
    if (!length) {
        return Reply::other;
    }
    if (body.size() < *length) {
        return closed ? Reply::other : Reply::incomplete;
    }
    bool ok = got.starts_with("HTTP/1.1 200 ") && body.substr(0, *length) == "ok";
    return ok ? Reply::ok : Reply::other;
}

void ReplyMatch::take(std::string_view got) {
    for (size_t i = 0; i < got.size() && !wrong_; ++i, ++at_) {
        wrong_ = at_ == want_.size() || (want_[at_] != '\0' && want_[at_] != got[i]);
    }
}

Reply ReplyMatch::verdict(bool closed) const {
    if (wrong_) {
        return Reply::other;
    }
    if (at_ == want_.size()) {
        return Reply::ok;
    }
    return closed ? Reply::other : Reply::incomplete;
}

std::string longRedirect(std::string_view query) {
    std::string link = "<a href=\"/?";
    for (char c : query) {
        switch (c) {
        case '"':
            link += "&#34;";
            break;
        case '&':
            link += "&amp;";
            break;
        case '\'':
            link += "&#39;";
            break;
        case '<':
            link += "&lt;";
            break;
        case '>':
            link += "&gt;";
            break;
        default:
            link += c;
        }
    }
    link += "\">Moved Permanently</a>.\n\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", link.size());
    return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Location: /?" +
           std::string(query) + "\r\nDate: " + std::string(29, '\0') +
           "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size + link +
           "\r\n0\r\n\r\n";
}

ProbeStats summarize(const ProbeTimes& p, double boundMs) {
    ProbeStats s;
    s.sent = static_cast<int>(p.answeredMs.size()) + p.failed;
    s.failed = p.failed;
    s.firstFailure = p.firstFailure;
    std::vector<double> ms = p.answeredMs;
    std::sort(ms.begin(), ms.end());
    auto worst = std::max_element(p.answeredMs.begin(), p.answeredMs.end());
    if (worst != p.answeredMs.end() && p.startedS.size() == p.answeredMs.size()) {
        s.worstAtS = p.startedS[static_cast<size_t>(worst - p.answeredMs.begin())];
    }
    if (!ms.empty()) {
        size_t mid = ms.size() / 2;
        s.medianMs = ms.size() % 2 == 1 ? ms[mid] : (ms[mid - 1] + ms[mid]) / 2;
        s.worstMs = ms.back();
    }
    s.slow = static_cast<int>(ms.end() - std::upper_bound(ms.begin(), ms.end(), boundMs));
    return s;
}

std::string faults(const Outcome& o, double boundMs) {
    std::vector<std::string> found;
    const ProbeStats& p = o.probes;
    if (p.sent == 0) {
        found.push_back("no probe was made");
    }
    if (p.failed > 0) {
        found.push_back(std::to_string(p.failed) + " probes failed (first: " + p.firstFailure +
                        ")");
    }
    if (p.slow > 0) {
        found.push_back(std::to_string(p.slow) + " probes took over " + fixed(boundMs) + " ms");
    }
    if (o.answered < o.mustAnswer) {
        found.push_back(std::to_string(o.mustAnswer - o.answered) + " of " +
                        std::to_string(o.mustAnswer) + " requests not answered");
    }
    if (o.mustAnswer > 0 && o.answeredLate > 0) {
        found.push_back(std::to_string(o.answeredLate) + " answered after their head clock");
    }
    std::string all;
    for (const std::string& f : found) {
        all += (all.empty() ? "" : "; ") + f;
    }
    return all;
}

std::string reportLine(const Outcome& o, double boundMs) {
    const ProbeStats& p = o.probes;
    std::string line = std::string(o.flood) + ": made " + std::to_string(o.made) + ", held " +
                       std::to_string(o.held) + ", answered " + std::to_string(o.answered);
    if (o.mustAnswer > 0) {
        line += " of " + std::to_string(o.mustAnswer);
    }
    if (!o.note.empty()) {
        line += " (" + o.note + ")";
    }
    line += "; probes " + std::to_string(p.sent) + ", failed " + std::to_string(p.failed) +
            ", median " + fixed(p.medianMs) + " ms, worst " + fixed(p.worstMs) + " ms at " +
            fixed(p.worstAtS) + " s";
    std::string bad = faults(o, boundMs);
    return line + (bad.empty() ? ": ok" : ": FAIL: " + bad);
}

}  // namespace flood
