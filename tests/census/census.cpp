// Checks a census of system calls against the server's filter for the machine
// it is built for: every call that a server made after it closed its sandbox,
// as strace -f or qemu's -strace logged it, must be one the filter allows,
// with the arguments it was made with where the filter reads one.
//   census LOG...
// Prints each call with its count and verdict. Exits 1 naming every call the
// filter would refuse, but for the C library's own quiet tries at a few
// files; 2 when no log reached the sandbox point at all.
#include <linux/seccomp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/filter.h"
#include "sandbox/policy.h"
#include "tests/census/args.h"
#include "tests/census/bpf.h"

namespace {

// A call as logged, with the argument its rule reads, and what the filter
// did with it.
struct Seen {
    std::string verdict;
    long count = 0;
};

// Files the C library opens on its own and does without when refused: the
// overcommit setting when a thread's heap shrinks, the processor count when
// an allocation looks for another arena. Any other file is a fault.
constexpr std::string_view libraryFiles[] = {"/proc/sys/vm/overcommit_memory",
                                             "/sys/devices/system/cpu/online"};

// The library file that the call at pos names, or "".
std::string_view libraryFile(std::string_view line, size_t pos) {
    for (std::string_view f : libraryFiles) {
        std::string quoted = "\"" + std::string(f) + "\"";
        if (line.find(quoted, pos) != std::string_view::npos) {
            return f;
        }
    }
    return "";
}

bool isName(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// The call that begins at pos ("1234  name(" or qemu's "1234 Unknown syscall
// 444"), or nothing.
std::optional<std::string> callAt(std::string_view line, size_t pos) {
    size_t i = pos;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        ++i;
    }
    if (i == pos || i >= line.size() || line[i] != ' ') {
        return std::nullopt;
    }
    size_t nameAt = line.find_first_not_of(' ', i);
    if (nameAt == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(nameAt);
    if (rest.starts_with("Unknown syscall ")) {
        return "syscall_" + std::string(rest.substr(16));
    }
    size_t n = 0;
    while (n < rest.size() && isName(rest[n])) {
        ++n;
    }
    if (n == 0 || n >= rest.size() || rest[n] != '(') {
        return std::nullopt;
    }
    return std::string(rest.substr(0, n));
}

// The argument rule of the call name, or null.
const sandbox::ArgRule* ruleOf(const std::string& name) {
    for (const sandbox::ArgRule& r : sandbox::serverPolicy().checked) {
        if (name == r.call.name) {
            return &r;
        }
    }
    return nullptr;
}

// The number behind a name: from the policy, or spelled in the name by
// strace ("syscall_0x1c5") and qemu ("syscall_444").
std::optional<int> numberOf(const std::string& name) {
    const sandbox::Policy& p = sandbox::serverPolicy();
    for (auto list : {p.allowed, p.quiet}) {
        for (const sandbox::Call& c : list) {
            if (name == c.name) {
                return c.nr;
            }
        }
    }
    if (const sandbox::ArgRule* r = ruleOf(name)) {
        return r->call.nr;
    }
    if (name.starts_with("syscall_")) {
        return static_cast<int>(std::strtol(name.c_str() + 8, nullptr, 0));
    }
    return std::nullopt;
}

// Puts into d the arguments that rule r reads of the call logged at pos of
// line, its fixed one first, and names them in shown; false when one of them
// is not understood.
bool takeArgs(const sandbox::ArgRule& r, std::string_view line, size_t pos, uint64_t pid,
              seccomp_data& d, std::string& shown) {
    std::string names;
    bool understood = true;
    auto take = [&](unsigned arg, bool ownPid) {
        std::string_view text = census::argText(line, pos, arg).value_or("");
        uint64_t v = 0;
        bool read = census::argValue(text, &v);
        names += names.empty() ? "" : ", ";
        names += read && ownPid && v == pid ? "self" : std::string(text);
        d.args[arg] = v;
        understood = understood && read;
    };
    if (r.fixed.set) {
        take(r.fixed.arg, false);
    }
    take(r.arg, r.check == sandbox::Check::ownPid);
    shown += "(" + names + ")";
    return understood;
}

// What the filter prog, built for the process pid, does with the call name
// that begins at pos of line: the call as the census shows it, with the
// argument its rule reads, and "allowed", "refused ..." or "killed ...".
std::pair<std::string, std::string> judge(const std::vector<sock_filter>& prog, uint64_t pid,
                                          std::string_view line, size_t pos,
                                          const std::string& name) {
    std::optional<int> nr = numberOf(name);
    if (!nr) {
        return {name, "killed (not in the allowlist)"};
    }
    seccomp_data d{};
    d.nr = *nr;
    d.arch = sandbox::serverPolicy().arch;
    std::string shown = name;
    if (const sandbox::ArgRule* r = ruleOf(name)) {
        if (!takeArgs(*r, line, pos, pid, d, shown)) {
            return {shown, "killed (argument not understood)"};
        }
    }
    std::string_view file = libraryFile(line, pos);
    if (!file.empty()) {
        shown += " " + std::string(file);
    }
    census::Verdict v = census::run(prog, d);
    switch (v.action & SECCOMP_RET_ACTION_FULL) {
    case SECCOMP_RET_ALLOW:
        return {shown, "allowed"};
    case SECCOMP_RET_ERRNO:
        return {shown, std::string(file.empty() ? "" : "expected: ") + "refused with errno " +
                           std::to_string(v.action & SECCOMP_RET_DATA)};
    default:
        return {shown, "killed"};
    }
}

// The calls that begin in line: at its start, and, as qemu may write the next
// call right after an unfinished one, after each ')'.
std::vector<size_t> callStarts(std::string_view line) {
    std::vector<size_t> starts{0};
    for (size_t c = line.find(')'); c != std::string::npos; c = line.find(')', c + 1)) {
        starts.push_back(c + 1);
    }
    return starts;
}

// Adds the calls of one log made after its sandbox point, judged by the
// filter that process built; false if the log has none. The process's id
// begins its first line: strace -f starts with the first thread's exec, qemu
// writes the process's id on every line.
bool readLog(const char* path, std::map<std::string, Seen>& seen) {
    std::ifstream in(path);
    std::string line;
    uint64_t pid = 0;
    std::vector<sock_filter> prog;
    while (std::getline(in, line)) {
        for (size_t at : callStarts(line)) {
            std::optional<std::string> name = callAt(line, at);
            if (!name) {
                continue;
            }
            if (pid == 0) {
                pid = std::strtoull(line.c_str() + at, nullptr, 10);
            }
            // The sandbox point is the first seccomp call: the sandbox's
            // questions to the kernel, then its install, which under an
            // emulator never comes. Those calls are its own, not the server's.
            if (*name == "seccomp") {
                if (prog.empty()) {
                    prog = sandbox::buildFilter(sandbox::serverPolicy(), static_cast<pid_t>(pid),
                                                SECCOMP_RET_KILL_PROCESS);
                }
                continue;
            }
            if (prog.empty()) {
                continue;
            }
            auto [shown, verdict] = judge(prog, pid, line, at, *name);
            Seen& s = seen[shown];
            if (s.verdict.empty() || s.verdict == "allowed") {
                s.verdict = verdict;
            }
            ++s.count;
        }
    }
    return !prog.empty();
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, Seen> seen;
    int sealed = 0;
    for (int i = 1; i < argc; ++i) {
        sealed += readLog(argv[i], seen) ? 1 : 0;
    }
    if (sealed == 0) {
        std::fprintf(stderr, "census: none of %d logs reaches the sandbox point\n", argc - 1);
        return 2;
    }
    std::string refused;
    std::printf("census of %d servers after the sandbox point: %zu distinct calls\n", sealed,
                seen.size());
    for (const auto& [name, s] : seen) {
        std::printf("  %-44s %8ld  %s\n", name.c_str(), s.count, s.verdict.c_str());
        if (s.verdict != "allowed" && !s.verdict.starts_with("expected")) {
            refused += " " + name;
        }
    }
    if (!refused.empty()) {
        std::fprintf(stderr, "census: the filter refuses calls the server makes:%s\n",
                     refused.c_str());
        return 1;
    }
    return 0;
}
