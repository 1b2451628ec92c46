/*
 * Turns an argument printed in a strace or qemu log line back into a number. argText cuts the text
 * of one argument out of the line, and argValue splits that text at '|', has each part read by
 * named and ORs the results. Text that cannot be read is reported as a failure and not as 0,
 * because 0 is itself a valid value, such as PROT_NONE or FUTEX_WAIT.
 */
#include "tests/census/args.h"

#include <cstdlib>
#include <string>

namespace census {

namespace {

// Lookup goes from name to value only, so names may share a value, as SIGABRT and SIGIOT do, or as
// names of different families do.
struct Name {
    std::string_view name;
    uint64_t value;
};

// The names strace and qemu print for the arguments that rules read. strace
// joins the private flag into the futex operation's name, qemu names it apart.
constexpr Name names[] = {
    {"PROT_NONE", 0x0},
    {"PROT_READ", 0x1},
    {"PROT_WRITE", 0x2},
    {"PROT_EXEC", 0x4},
    {"PROT_SEM", 0x8},
    {"PROT_GROWSDOWN", 0x01000000},
    {"PROT_GROWSUP", 0x02000000},
    {"FUTEX_WAIT", 0},
    {"FUTEX_WAKE", 1},
    {"FUTEX_FD", 2},
    {"FUTEX_REQUEUE", 3},
    {"FUTEX_CMP_REQUEUE", 4},
    {"FUTEX_WAKE_OP", 5},
    {"FUTEX_LOCK_PI", 6},
    {"FUTEX_UNLOCK_PI", 7},
    {"FUTEX_TRYLOCK_PI", 8},
    {"FUTEX_WAIT_BITSET", 9},
    {"FUTEX_WAKE_BITSET", 10},
    {"FUTEX_WAIT_REQUEUE_PI", 11},
    {"FUTEX_CMP_REQUEUE_PI", 12},
    {"FUTEX_LOCK_PI2", 13},
    {"FUTEX_PRIVATE_FLAG", 128},
    {"FUTEX_CLOCK_REALTIME", 256},
    {"MADV_NORMAL", 0},
    {"MADV_RANDOM", 1},
    {"MADV_SEQUENTIAL", 2},
    {"MADV_WILLNEED", 3},
    {"MADV_DONTNEED", 4},
    {"MADV_FREE", 8},
    {"MADV_REMOVE", 9},
    {"MADV_DONTFORK", 10},
    {"MADV_DOFORK", 11},
    {"MADV_MERGEABLE", 12},
    {"MADV_UNMERGEABLE", 13},
    {"MADV_HUGEPAGE", 14},
    {"MADV_NOHUGEPAGE", 15},
    {"MADV_DONTDUMP", 16},
    {"MADV_DODUMP", 17},
    {"MADV_WIPEONFORK", 18},
    {"MADV_KEEPONFORK", 19},
    {"MADV_COLD", 20},
    {"MADV_PAGEOUT", 21},
    {"MADV_POPULATE_READ", 22},
    {"MADV_POPULATE_WRITE", 23},
    {"MADV_DONTNEED_LOCKED", 24},
    {"MADV_HWPOISON", 100},
    {"SIGHUP", 1},
    {"SIGINT", 2},
    {"SIGQUIT", 3},
    {"SIGILL", 4},
    {"SIGTRAP", 5},
    {"SIGABRT", 6},
    {"SIGIOT", 6},
    {"SIGBUS", 7},
    {"SIGFPE", 8},
    {"SIGKILL", 9},
    {"SIGUSR1", 10},
    {"SIGSEGV", 11},
    {"SIGUSR2", 12},
    {"SIGPIPE", 13},
    {"SIGALRM", 14},
    {"SIGTERM", 15},
    {"SIGSTKFLT", 16},
    {"SIGCHLD", 17},
    {"SIGCONT", 18},
    {"SIGSTOP", 19},
    {"SIGTSTP", 20},
    {"SIGTTIN", 21},
    {"SIGTTOU", 22},
    {"SIGURG", 23},
    {"SIGXCPU", 24},
    {"SIGXFSZ", 25},
    {"SIGVTALRM", 26},
    {"SIGPROF", 27},
    {"SIGWINCH", 28},
    {"SIGIO", 29},
    {"SIGPOLL", 29},
    {"SIGPWR", 30},
    {"SIGSYS", 31},
    {"SIGRTMIN", 32},
    {"SOL_SOCKET", 1},
    {"IPPROTO_TCP", 6},
    {"SOL_TCP", 6},
    {"SO_DEBUG", 1},
    {"SO_REUSEADDR", 2},
    {"SO_TYPE", 3},
    {"SO_ERROR", 4},
    {"SO_DONTROUTE", 5},
    {"SO_BROADCAST", 6},
    {"SO_SNDBUF", 7},
    {"SO_RCVBUF", 8},
    {"SO_KEEPALIVE", 9},
    {"SO_OOBINLINE", 10},
    {"SO_NO_CHECK", 11},
    {"SO_PRIORITY", 12},
    {"SO_LINGER", 13},
    {"SO_BSDCOMPAT", 14},
    {"SO_REUSEPORT", 15},
    {"SO_RCVLOWAT", 18},
    {"SO_SNDLOWAT", 19},
    {"SO_SNDBUFFORCE", 32},
    {"SO_RCVBUFFORCE", 33},
};

constexpr std::string_view privateSuffix = "_PRIVATE";
constexpr std::string_view realTimeSignal = "SIGRT_";  // strace's SIGRT_1 is 33

// strtoull would also take leading blanks and a sign, so the first character must be a digit: "-1"
// is refused.
std::optional<uint64_t> number(std::string_view t) {
    if (t.empty() || t[0] < '0' || t[0] > '9') {
        return std::nullopt;
    }
    // strtoull needs a terminated string, which a view into a log line is not.
    std::string s(t);
    char* end = nullptr;
    // Base 0 goes by the prefix: 0x4fc418 is read as hex, and a leading 0 means octal.
    uint64_t v = std::strtoull(s.c_str(), &end, 0);
    // The whole text must be used up, so "12abc" is no number.
    if (end != s.c_str() + s.size()) {
        return std::nullopt;
    }
    return v;
}

std::optional<uint64_t> named(std::string_view t) {
    if (t == "NULL") {
        return 0;
    }
    if (auto v = number(t)) {
        return v;
    }
    if (t.starts_with(realTimeSignal)) {
        // Without a number after the prefix the text falls through to the table, which has no such
        // name, and so is refused.
        if (auto n = number(t.substr(realTimeSignal.size()))) {
            return 32 + *n;
        }
    }
    uint64_t flags = 0;
    // FUTEX_WAKE_PRIVATE becomes FUTEX_WAKE with 128 added, 1 | 128 = 129, the same as qemu's
    // FUTEX_PRIVATE_FLAG|FUTEX_WAKE. FUTEX_PRIVATE_FLAG itself does not end in the suffix and is
    // looked up whole.
    if (t.starts_with("FUTEX_") && t.ends_with(privateSuffix)) {
        t.remove_suffix(privateSuffix.size());
        flags = 128;
    }
    for (const Name& n : names) {
        if (n.name == t) {
            return n.value | flags;
        }
    }
    return std::nullopt;
}

std::string_view trim(std::string_view t) {
    while (!t.empty() && t.front() == ' ') {
        t.remove_prefix(1);
    }
    while (!t.empty() && t.back() == ' ') {
        t.remove_suffix(1);
    }
    return t;
}

}  // namespace

// The search starts at pos, so the parenthesis of an earlier call on the same line is not taken.
// The result is a view into line and is valid only as long as the text behind it.
std::optional<std::string_view> argText(std::string_view line, size_t pos, unsigned i) {
    size_t open = line.find('(', pos);
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(open + 1);
    // Every comma counts as the end of an argument, even one inside quotes or braces, which is why
    // the arguments before i must be plain words.
    for (unsigned k = 0; k < i; ++k) {
        size_t comma = rest.find(',');
        if (comma == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(comma + 1);
    }
    // The '<' cuts off strace's "<unfinished ...>": "1 <unfinished ...>" gives "1". With none of
    // the three found, the argument runs to the end of the line.
    size_t end = rest.find_first_of(",)<");
    return trim(rest.substr(0, end));
}

bool argValue(std::string_view text, uint64_t* v) {
    // The loop below would not run for an empty text and would report 0 as read.
    if (text.empty()) {
        return false;
    }
    *v = 0;
    while (!text.empty()) {
        size_t bar = text.find('|');
        std::optional<uint64_t> part = named(trim(text.substr(0, bar)));
        if (!part) {
            // By now *v may hold the parts read so far, so a caller must not use it after false.
            return false;
        }
        *v |= *part;
        text = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
    }
    return true;
}

}  // namespace census
