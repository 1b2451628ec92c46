// Checks a census of system calls against the server's filter for the machine
// it is built for: every call that a server made after it closed its sandbox,
// as strace -f or qemu's -strace logged it, must be one the filter allows.
//   census LOG...
// Prints each call with its count and verdict. Exits 1 naming every call the
// filter would refuse, but for the C library's own quiet tries at a few
// files; 2 when no log reached the sandbox point at all.
#include <sys/mman.h>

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
#include "tests/census/bpf.h"

namespace {

struct Seen {
    std::optional<int> nr;  // unknown when the name is not in the policy
    bool exec = false;      // asked for PROT_EXEC
    bool library = false;   // the C library's own try at one of libraryFiles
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

// The number behind a name: from the policy, or spelled in the name by
// strace ("syscall_0x1c5") and qemu ("syscall_444").
std::optional<int> numberOf(const std::string& name) {
    const sandbox::Policy& p = sandbox::serverPolicy();
    for (auto list : {p.allowed, p.noExec, p.quiet}) {
        for (const sandbox::Call& c : list) {
            if (name == c.name) {
                return c.nr;
            }
        }
    }
    if (name.starts_with("syscall_")) {
        return static_cast<int>(std::strtol(name.c_str() + 8, nullptr, 0));
    }
    return std::nullopt;
}

// Adds the calls of one log made after its sandbox point; false if it has none.
bool readLog(const char* path, std::map<std::string, Seen>& seen) {
    std::ifstream in(path);
    std::string line;
    bool sealed = false;
    while (std::getline(in, line)) {
        // qemu may write the next call right after an unfinished one.
        std::vector<size_t> starts{0};
        for (size_t c = line.find(')'); c != std::string::npos; c = line.find(')', c + 1)) {
            starts.push_back(c + 1);
        }
        for (size_t at : starts) {
            std::optional<std::string> name = callAt(line, at);
            if (!name) {
                continue;
            }
            if (!sealed) {
                sealed = *name == "seccomp";
                continue;
            }
            std::string_view file = libraryFile(line, at);
            Seen& s = seen[file.empty() ? *name : *name + " " + std::string(file)];
            s.library = !file.empty();
            s.nr = numberOf(*name);
            s.exec = s.exec || line.find("PROT_EXEC", at) != std::string::npos;
            ++s.count;
        }
    }
    return sealed;
}

// What the filter does with the call: "allowed", "refused", "killed".
std::string judge(const std::vector<sock_filter>& prog, const Seen& s) {
    if (!s.nr) {
        return "killed (not in the allowlist)";
    }
    seccomp_data d{};
    d.nr = *s.nr;
    d.arch = sandbox::serverPolicy().arch;
    d.args[2] = s.exec ? PROT_EXEC : PROT_READ | PROT_WRITE;
    census::Verdict v = census::run(prog, d);
    switch (v.action & SECCOMP_RET_ACTION_FULL) {
    case SECCOMP_RET_ALLOW:
        return "allowed";
    case SECCOMP_RET_ERRNO:
        return std::string(s.library ? "expected: " : "") + "refused with errno " +
               std::to_string(v.action & SECCOMP_RET_DATA);
    default:
        return s.exec ? "killed (PROT_EXEC)" : "killed";
    }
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
    std::vector<sock_filter> prog = sandbox::buildFilter(sandbox::serverPolicy());
    std::string refused;
    std::printf(
        "census of %d servers after the sandbox point: %zu distinct calls; "
        "filter of %zu instructions\n",
        sealed, seen.size(), prog.size());
    for (const auto& [name, s] : seen) {
        std::string verdict = judge(prog, s);
        std::printf("  %-18s %8ld  %s\n", name.c_str(), s.count, verdict.c_str());
        if (verdict != "allowed" && !verdict.starts_with("expected")) {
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
