#include "sandbox/filter.h"

#include <linux/seccomp.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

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

// A program written top to bottom whose jumps are placed when it is laid out,
// from its end back: by then each jump knows how far its target lies.
class Program {
public:
    void load(uint32_t offset) {
        steps_.push_back({.ins = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)});
    }

    // Goes to v when the accumulator passes the test (op BPF_JEQ or BPF_JSET
    // against k), or when it fails (onTrue false); on to the next otherwise.
    void jumpTo(Verdict v, uint16_t op, uint32_t k, bool onTrue = true) {
        steps_.push_back({.ins = test(op, k), .kind = Kind::toVerdict, .to = v, .onTrue = onTrue});
    }

    // Returns v here.
    void ret(Verdict v) { steps_.push_back({.kind = Kind::ret, .to = v}); }

    // Skips the next n steps unless the accumulator equals k.
    void unlessEqual(uint32_t k, size_t n) {
        steps_.push_back({.ins = test(BPF_JEQ, k), .kind = Kind::skip, .skip = n});
    }

    std::vector<sock_filter> layOut(uint32_t kill) const;

private:
    enum class Kind : uint8_t { plain, toVerdict, ret, skip };

    struct Step {
        sock_filter ins{};
        Kind kind = Kind::plain;
        Verdict to = Verdict::kill;
        bool onTrue = true;
        size_t skip = 0;
    };

    static sock_filter test(uint16_t op, uint32_t k) {
        return BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0);
    }

    std::vector<Step> steps_;
};

// A program being laid out from its end back: rev[i] is the instruction that
// lies i places before the end, and the three returns come first.
class Layout {
public:
    explicit Layout(uint32_t kill) : actions_{kill, SECCOMP_RET_ALLOW, refuse} {
        rev_ = {ret(Verdict::refuse), ret(Verdict::allow), ret(Verdict::kill)};
    }

    // Where the next instruction placed will lie.
    size_t next() const { return rev_.size(); }

    static size_t verdictAt(Verdict v) { return 2 - static_cast<size_t>(v); }

    void place(sock_filter ins) { rev_.push_back(ins); }

    void placeReturn(Verdict v) { rev_.push_back(ret(v)); }

    // Places test, which leads to v when it holds (or fails, onTrue false).
    // Too far for its offset, it leads to a return of its own right below,
    // which the other outcome steps over.
    void placeTestTo(sock_filter test, Verdict v, bool onTrue) {
        size_t reach = next() - verdictAt(v) - 1;
        size_t pass = 0;
        if (reach > maxReach) {
            placeReturn(v);
            reach = 0;
            pass = 1;
        }
        test.jt = static_cast<uint8_t>(onTrue ? reach : pass);
        test.jf = static_cast<uint8_t>(onTrue ? pass : reach);
        place(test);
    }

    // Places test, which goes on when it holds and to the instruction at
    // target when it fails; too far, through a jump with a 32-bit offset.
    void placeSkipTo(sock_filter test, size_t target) {
        size_t reach = next() - target - 1;
        if (reach > maxReach) {
            place(BPF_JUMP(BPF_JMP | BPF_JA, static_cast<uint32_t>(reach), 0, 0));
            test.jt = 1;
        } else {
            test.jf = static_cast<uint8_t>(reach);
        }
        place(test);
    }

    std::vector<sock_filter> finish() {
        std::reverse(rev_.begin(), rev_.end());
        return std::move(rev_);
    }

private:
    sock_filter ret(Verdict v) const {
        return BPF_STMT(BPF_RET | BPF_K, actions_[static_cast<size_t>(v)]);
    }

    uint32_t actions_[3];
    std::vector<sock_filter> rev_;
};

std::vector<sock_filter> Program::layOut(uint32_t kill) const {
    Layout out(kill);
    // Where each step begins; past the last step lies the return that kills.
    std::vector<size_t> at(steps_.size() + 1, Layout::verdictAt(Verdict::kill));
    for (size_t i = steps_.size(); i-- > 0;) {
        const Step& s = steps_[i];
        switch (s.kind) {
        case Kind::plain:
            out.place(s.ins);
            break;
        case Kind::ret:
            out.placeReturn(s.to);
            break;
        case Kind::toVerdict:
            out.placeTestTo(s.ins, s.to, s.onTrue);
            break;
        case Kind::skip:
            out.placeSkipTo(s.ins, at[i + 1 + s.skip]);
            break;
        }
        at[i] = out.next() - 1;
    }
    return out.finish();
}

// Adds r's block: a call that is not r's skips it with its number still
// loaded; r's call reads its fixed argument, if any, then the argument it
// judges, and ends in a verdict either way.
void addRule(Program& prog, const ArgRule& r, const uint32_t& self) {
    std::span<const uint32_t> values = r.check == Check::ownPid ? std::span(&self, 1) : r.values;
    bool allowOnMatch = r.check == Check::oneOf || r.check == Check::ownPid;
    uint16_t op = r.check == Check::noBitsOf ? BPF_JSET : BPF_JEQ;
    Verdict onMatch = allowOnMatch ? Verdict::allow : Verdict::kill;
    Verdict otherwise = allowOnMatch ? Verdict::kill : Verdict::allow;
    size_t fixedSteps = r.fixed.set ? 2 : 0;
    prog.unlessEqual(static_cast<uint32_t>(r.call.nr), fixedSteps + values.size() + 2);
    if (r.fixed.set) {
        prog.load(argOffset(r.fixed.arg));
        prog.jumpTo(Verdict::kill, BPF_JEQ, r.fixed.value, false);
    }
    prog.load(argOffset(r.arg));
    for (uint32_t v : values) {
        prog.jumpTo(onMatch, op, v);
    }
    prog.ret(otherwise);
}

}  // namespace

std::vector<sock_filter> buildFilter(const Policy& p, pid_t self, uint32_t kill) {
    Program prog;
    prog.load(archOffset);
    prog.jumpTo(Verdict::kill, BPF_JEQ, p.arch, false);
    prog.load(nrOffset);
    for (const Call& c : p.allowed) {
        prog.jumpTo(Verdict::allow, BPF_JEQ, static_cast<uint32_t>(c.nr));
    }
    // An x32 number matches no entry, so it would be killed at the end anyway;
    // this says so where a reader looks for it.
    prog.jumpTo(Verdict::kill, BPF_JSET, x32Bit);
    const auto pid = static_cast<uint32_t>(self);
    for (const ArgRule& r : p.checked) {
        addRule(prog, r, pid);
    }
    for (const Call& c : p.quiet) {
        prog.jumpTo(Verdict::refuse, BPF_JEQ, static_cast<uint32_t>(c.nr));
    }
    return prog.layOut(kill);
}

}  // namespace sandbox
