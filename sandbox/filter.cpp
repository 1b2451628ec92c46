#include "sandbox/filter.h"

#include <linux/seccomp.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <utility>

namespace sandbox {

namespace {

constexpr uint32_t archOffset = offsetof(seccomp_data, arch);
constexpr uint32_t nrOffset = offsetof(seccomp_data, nr);

// The low half of argument i: both machines are little-endian.
constexpr uint32_t argOffset(unsigned i) {
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + i * sizeof(uint64_t));
}

// Numbers of the x32 ABI carry this bit.
constexpr uint32_t x32Bit = 0x40000000;

constexpr uint32_t refuse = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);

// The furthest a test's 8-bit offset reaches.
constexpr size_t maxReach = 255;

// The three returns that end the program, in this order.
enum class Verdict : uint8_t { kill, allow, refuse };

// Where a number leads: one of the three verdicts, or past them the block
// of the argument rule at outcome - firstRule, which reads the argument and
// ends in a verdict.
using Outcome = size_t;
constexpr Outcome firstRule = 3;

constexpr Outcome leadTo(Verdict v) {
    return static_cast<Outcome>(v);
}

// The numbers from first up to the next range's first, or to the last number.
struct Range {
    uint32_t first;
    Outcome to;
};

// Adds the range that begins at first to ranges, which are in ascending
// order: it replaces one that would be empty, and an outcome that goes on
// from the range before adds nothing.
void addRange(std::vector<Range>& ranges, uint32_t first, Outcome to) {
    if (!ranges.empty() && ranges.back().first == first) {
        ranges.pop_back();
    }
    if (ranges.empty() || ranges.back().to != to) {
        ranges.push_back({first, to});
    }
}

// Every number from 0 to the last, split into ranges of one outcome each. A
// number listed twice keeps its first place: allowed, then each argument
// rule in turn, then the quiet refusals. An x32 number (bit 30) counts only
// where it is allowed by name; elsewhere it is dropped and falls in the range
// above every listed number, which kills, so that x32 calls are refused.
std::vector<Range> rangesOf(const Policy& p) {
    std::vector<std::pair<uint32_t, Outcome>> listed;
    for (const Call& c : p.allowed) {
        listed.push_back({static_cast<uint32_t>(c.nr), leadTo(Verdict::allow)});
    }
    for (size_t i = 0; i < p.checked.size(); ++i) {
        listed.push_back({static_cast<uint32_t>(p.checked[i].call.nr), firstRule + i});
    }
    for (const Call& c : p.quiet) {
        listed.push_back({static_cast<uint32_t>(c.nr), leadTo(Verdict::refuse)});
    }
    // In order of number, the first place of a number first: tables are
    // short, and a long one made in order takes one pass.
    for (size_t i = 1; i < listed.size(); ++i) {
        for (size_t j = i; j > 0 && listed[j - 1].first > listed[j].first; --j) {
            std::swap(listed[j - 1], listed[j]);
        }
    }
    std::vector<Range> ranges{{0, leadTo(Verdict::kill)}};
    for (size_t i = 0; i < listed.size(); ++i) {
        auto [nr, outcome] = listed[i];
        bool again = i > 0 && listed[i - 1].first == nr;
        bool x32 = (nr & x32Bit) != 0 && outcome != leadTo(Verdict::allow);
        if (again || x32) {
            continue;
        }
        addRange(ranges, nr, outcome);
        if (nr != std::numeric_limits<uint32_t>::max()) {
            addRange(ranges, nr + 1, leadTo(Verdict::kill));
        }
    }
    return ranges;
}

sock_filter load(uint32_t offset) {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

sock_filter test(uint16_t op, uint32_t k) {
    return BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0);
}

// A program being laid out from its end back: rev[i] is the instruction that
// lies i places before the end, and the three returns come first. By the
// time a jump is placed, its targets lie below it and each knows how far.
class Layout {
public:
    explicit Layout(uint32_t kill) : actions_{kill, SECCOMP_RET_ALLOW, refuse} {
        rev_ = {ret(Verdict::refuse), ret(Verdict::allow), ret(Verdict::kill)};
    }

    // Where the next instruction placed will lie.
    size_t next() const { return rev_.size(); }

    static size_t verdictAt(Verdict v) { return 2 - static_cast<size_t>(v); }

    // Places ins and returns where it lies.
    size_t place(sock_filter ins) {
        rev_.push_back(ins);
        return next() - 1;
    }

    // Places t, which goes to onTrue when it holds and to onFalse when it
    // fails, and returns where it lies. A target too far for the 8-bit
    // offset is reached through a copy of its return, or a jump with a 32-bit
    // offset, placed right below the test.
    size_t placeTest(sock_filter t, size_t onTrue, size_t onFalse) {
        // A step placed for one target puts the test one further from the other.
        size_t room = reach(onTrue) > maxReach || reach(onFalse) > maxReach ? 1 : 0;
        if (reach(onTrue) + room > maxReach) {
            onTrue = stepTo(onTrue);
        }
        if (reach(onFalse) > maxReach) {
            onFalse = stepTo(onFalse);
        }
        t.jt = static_cast<uint8_t>(reach(onTrue));
        t.jf = static_cast<uint8_t>(reach(onFalse));
        return place(t);
    }

    std::vector<sock_filter> finish() {
        std::reverse(rev_.begin(), rev_.end());
        return std::move(rev_);
    }

private:
    // The offset from the next instruction placed to the one at target.
    size_t reach(size_t target) const { return next() - target - 1; }

    // Places one instruction that leads to the one at target.
    size_t stepTo(size_t target) {
        if (BPF_CLASS(rev_[target].code) == BPF_RET) {
            return place(rev_[target]);
        }
        return place(BPF_JUMP(BPF_JMP | BPF_JA, static_cast<uint32_t>(reach(target)), 0, 0));
    }

    sock_filter ret(Verdict v) const {
        return BPF_STMT(BPF_RET | BPF_K, actions_[static_cast<size_t>(v)]);
    }

    uint32_t actions_[3];
    std::vector<sock_filter> rev_;
};

// Places r's block, which reads its fixed argument, if any, then the
// argument it judges, and ends in a verdict either way; returns where it
// begins.
size_t placeRule(Layout& out, const ArgRule& r, const uint32_t& self) {
    std::span<const uint32_t> values = r.check == Check::ownPid ? std::span(&self, 1) : r.values;
    bool allowOnMatch = r.check == Check::oneOf || r.check == Check::ownPid;
    uint16_t op = r.check == Check::noBitsOf ? BPF_JSET : BPF_JEQ;
    size_t onMatch = Layout::verdictAt(allowOnMatch ? Verdict::allow : Verdict::kill);
    size_t at = Layout::verdictAt(allowOnMatch ? Verdict::kill : Verdict::allow);
    if (!values.empty()) {
        for (size_t i = values.size(); i-- > 0;) {
            at = out.placeTest(test(op, values[i]), onMatch, at);
        }
        at = out.place(load(argOffset(r.arg)));
    }
    if (r.fixed.set) {
        at = out.placeTest(test(BPF_JEQ, r.fixed.value), at, Layout::verdictAt(Verdict::kill));
        at = out.place(load(argOffset(r.fixed.arg)));
    }
    return at;
}

// Places the search over ranges, which halves them at each test until one
// is left, and returns where it begins. The lower half lies right below
// each test, so that the way down it is the test's next instruction.
size_t placeSearch(Layout& out, std::span<const Range> ranges, std::span<const size_t> ruleAt) {
    if (ranges.size() == 1) {
        Outcome leads = ranges[0].to;
        return leads < firstRule ? Layout::verdictAt(static_cast<Verdict>(leads))
                                 : ruleAt[leads - firstRule];
    }
    size_t half = ranges.size() / 2;
    size_t above = placeSearch(out, ranges.subspan(half), ruleAt);
    size_t below = placeSearch(out, ranges.first(half), ruleAt);
    return out.placeTest(test(BPF_JGE, ranges[half].first), above, below);
}

}  // namespace

std::vector<sock_filter> buildFilter(const Policy& p, pid_t self, uint32_t kill) {
    Layout out(kill);
    const auto pid = static_cast<uint32_t>(self);
    std::vector<size_t> ruleAt(p.checked.size());
    for (size_t i = p.checked.size(); i-- > 0;) {
        ruleAt[i] = placeRule(out, p.checked[i], pid);
    }
    std::vector<Range> ranges = rangesOf(p);
    size_t decide = placeSearch(out, ranges, ruleAt);
    // One range for every number needs no number to decide.
    if (ranges.size() > 1) {
        decide = out.place(load(nrOffset));
    }
    out.placeTest(test(BPF_JEQ, p.arch), decide, Layout::verdictAt(Verdict::kill));
    out.place(load(archOffset));
    return out.finish();
}

}  // namespace sandbox
