/*
 * Interprets a filter one instruction at a time, with a program counter and a single accumulator
 * that loads fill and conditional jumps test, until a return yields the verdict.
 */
#include "tests/census/bpf.h"

#include <cstring>

namespace census {

Verdict run(std::span<const sock_filter> prog, const seccomp_data& data) {
    const Verdict fault{SECCOMP_RET_KILL_PROCESS, 0};
    uint32_t a = 0;
    size_t pc = 0;
    // Counting from 1 includes the return itself in the steps reported.
    for (int steps = 1; pc < prog.size(); ++steps, ++pc) {
        const sock_filter& f = prog[pc];
        switch (f.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            if (f.k % 4 != 0 || f.k + 4 > sizeof data) {
                return fault;
            }
            std::memcpy(&a, reinterpret_cast<const char*>(&data) + f.k, 4);
            continue;
        case BPF_RET | BPF_K:
            return {f.k, steps};
        case BPF_JMP | BPF_JA:
            // The loop's own ++pc follows, so offsets count from the next instruction; landing
            // past the end leaves the loop and faults.
            pc += f.k;
            continue;
        case BPF_JMP | BPF_JEQ | BPF_K:
            pc += a == f.k ? f.jt : f.jf;
            continue;
        case BPF_JMP | BPF_JGE | BPF_K:
            pc += a >= f.k ? f.jt : f.jf;
            continue;
        case BPF_JMP | BPF_JSET | BPF_K:
            pc += (a & f.k) != 0 ? f.jt : f.jf;
            continue;
        default:
            return fault;
        }
    }
    return fault;
}

}  // namespace census
