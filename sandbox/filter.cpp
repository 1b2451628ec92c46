#include "sandbox/filter.h"

#include <linux/seccomp.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>

namespace sandbox {

namespace {

constexpr uint32_t archOffset = offsetof(seccomp_data, arch);
constexpr uint32_t nrOffset = offsetof(seccomp_data, nr);
// The low half of the third argument: both machines are little-endian, and
// PROT_EXEC lies in that half.
constexpr uint32_t protOffset = offsetof(seccomp_data, args) + 2 * sizeof(uint64_t);

// Numbers of the x32 ABI carry this bit.
constexpr uint32_t x32Bit = 0x40000000;

constexpr uint32_t kill = SECCOMP_RET_KILL_PROCESS;
constexpr uint32_t allow = SECCOMP_RET_ALLOW;
constexpr uint32_t refuse = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);

// The three returns that end the program, in this order.
enum class Verdict { kill, allow, refuse };

// Writes a program whose jumps lead forward to the three final returns.
class Builder {
public:
    void add(sock_filter f) { prog_.push_back(f); }

    void load(uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }

    // Goes to v when the accumulator compares true with k (op is BPF_JEQ or
    // BPF_JSET), or when it does not (onTrue false); on to the next otherwise.
    void jumpTo(Verdict v, uint16_t op, uint32_t k, bool onTrue = true) {
        jumps_.push_back({prog_.size(), v, onTrue});
        add(BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0));
    }

    std::vector<sock_filter> finish() {
        size_t end = prog_.size();
        add(BPF_STMT(BPF_RET | BPF_K, kill));
        add(BPF_STMT(BPF_RET | BPF_K, allow));
        add(BPF_STMT(BPF_RET | BPF_K, refuse));
        for (const Jump& j : jumps_) {
            size_t target = end;
            switch (j.to) {
            case Verdict::kill:
                break;
            case Verdict::allow:
                target = end + 1;
                break;
            case Verdict::refuse:
                target = end + 2;
                break;
            }
            auto skip = static_cast<uint8_t>(target - j.at - 1);
            (j.onTrue ? prog_[j.at].jt : prog_[j.at].jf) = skip;
        }
        return prog_;
    }

private:
    struct Jump {
        size_t at;
        Verdict to;
        bool onTrue;
    };

    std::vector<sock_filter> prog_;
    std::vector<Jump> jumps_;
};

}  // namespace

std::vector<sock_filter> buildFilter(const Policy& p) {
    Builder b;
    b.load(archOffset);
    b.jumpTo(Verdict::kill, BPF_JEQ, p.arch, false);
    b.load(nrOffset);
    for (const Call& c : p.allowed) {
        b.jumpTo(Verdict::allow, BPF_JEQ, static_cast<uint32_t>(c.nr));
    }
    // An x32 number matches no entry, so it would be killed at the end anyway;
    // this says so where a reader looks for it.
    b.jumpTo(Verdict::kill, BPF_JSET, x32Bit);
    for (const Call& c : p.noExec) {
        // A call that is not c skips the block with its number still loaded.
        b.add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(c.nr), 0, 4));
        b.load(protOffset);
        b.add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 1, 0));
        b.add(BPF_STMT(BPF_RET | BPF_K, allow));
        b.add(BPF_STMT(BPF_RET | BPF_K, kill));
    }
    for (const Call& c : p.quiet) {
        b.jumpTo(Verdict::refuse, BPF_JEQ, static_cast<uint32_t>(c.nr));
    }
    return b.finish();
}

}  // namespace sandbox
