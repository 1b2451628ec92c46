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

// Writes a program of a length known in advance, whose jumps lead forward
// to the three returns at its end.
class Builder {
public:
    explicit Builder(size_t length) : end_(length - 3) { prog_.reserve(length); }

    void add(sock_filter f) { prog_.push_back(f); }

    void load(uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }

    // Goes to v when the accumulator compares true with k (op is BPF_JEQ or
    // BPF_JSET), or when it does not (onTrue false); on to the next otherwise.
    void jumpTo(Verdict v, uint16_t op, uint32_t k, bool onTrue = true) {
        auto skip = static_cast<uint8_t>(end_ + static_cast<size_t>(v) - prog_.size() - 1);
        const uint8_t none = 0;
        add(BPF_JUMP(BPF_JMP | op | BPF_K, k, onTrue ? skip : none, onTrue ? none : skip));
    }

    std::vector<sock_filter> finish() {
        add(BPF_STMT(BPF_RET | BPF_K, kill));
        add(BPF_STMT(BPF_RET | BPF_K, allow));
        add(BPF_STMT(BPF_RET | BPF_K, refuse));
        return std::move(prog_);
    }

private:
    size_t end_;
    std::vector<sock_filter> prog_;
};

}  // namespace

std::vector<sock_filter> buildFilter(const Policy& p) {
    constexpr size_t noExecBlock = 5;
    Builder b(3 + p.allowed.size() + 1 + noExecBlock * p.noExec.size() + p.quiet.size() + 3);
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
