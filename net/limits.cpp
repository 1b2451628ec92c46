#include "net/limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <vector>

namespace net {

namespace {

// v1 writes "no limit" as the largest multiple of the page size below 2^63.
constexpr uint64_t v1Unlimited = uint64_t{1} << 62;

// Splits s at each sep, keeping empty pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    parts.reserve(16);  // a line of the mount table has a dozen fields
    for (size_t at = 0;;) {
        size_t end = s.find(sep, at);
        parts.push_back(s.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) {
            return parts;
        }
        at = end + 1;
    }
}

bool listHas(std::string_view list, std::string_view item) {
    for (std::string_view p : split(list, ',')) {
        if (p == item) {
            return true;
        }
    }
    return false;
}

bool isOctal(std::string_view digits) {
    for (char ch : digits) {
        if (ch < '0' || ch > '7') {
            return false;
        }
    }
    return digits[0] <= '3';
}

// Where path lies below root, both cgroup paths: "" for root itself, "/b"
// for "/a/b" below "/a"; nullopt when path is not below root.
std::optional<std::string> below(std::string_view path, std::string_view root) {
    if (root == "/") {
        root = "";
    }
    if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) {
        return std::nullopt;
    }
    return std::string(path.substr(root.size()));
}

// Decodes the octal escapes (\040 for a space) of a mount table field.
std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && s.size() - i >= 4 && isOctal(s.substr(i + 1, 3))) {
            out.push_back(
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// One hierarchy of cgroups: where the process sits in it, as
// /proc/self/cgroup names it, and how it is mounted.
struct Hierarchy {
    bool v2 = false;
    std::string path;  // "/a/b"
    std::string root;  // the hierarchy's path that is mounted, "/" or "/a"
    std::string mountPoint;
    bool hidden = false;  // a later mount covers the mount point
};

// The cgroup path of the v2 hierarchy (v2 true) or of v1's memory hierarchy.
std::optional<std::string> cgroupPath(std::string_view selfCgroup, bool v2) {
    for (std::string_view line : split(selfCgroup, '\n')) {
        std::vector<std::string_view> f = split(line, ':');
        if (f.size() < 3) {
            continue;
        }
        // The path may itself hold colons: it is the rest of the line.
        std::string_view path = line.substr(f[0].size() + f[1].size() + 2);
        if (v2 ? (f[0] == "0" && f[1].empty()) : listHas(f[1], "memory")) {
            return std::string(path);
        }
    }
    return std::nullopt;
}

// True when a mount at dir covers path: dir is path or a folder above it
// other than the root, as a mask's is.
bool covers(std::string_view dir, std::string_view path) {
    return dir != "/" && path.starts_with(dir) &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

// Where a hierarchy is mounted: its root and its mount point. Of several
// mounts, the one whose root holds path, deepest first. A mount listed after
// it at its mount point or above hides it, as a masked folder does.
bool findMount(std::string_view mountInfo, Hierarchy& h) {
    bool found = false;
    size_t best = 0;
    for (std::string_view line : split(mountInfo, '\n')) {
        std::vector<std::string_view> f = split(line, ' ');
        size_t dash = 0;
        while (dash < f.size() && f[dash] != "-") {
            ++dash;
        }
        if (dash < 5 || dash + 3 >= f.size()) {
            continue;
        }
        std::string point = unescape(f[4]);
        if (found && covers(point, h.mountPoint)) {
            h.hidden = true;
        }
        std::string_view type = f[dash + 1];
        bool match = h.v2 ? type == "cgroup2" : type == "cgroup" && listHas(f[dash + 3], "memory");
        if (!match) {
            continue;
        }
        std::string root = unescape(f[3]);
        size_t rank = below(h.path, root) ? root.size() + 1 : 0;
        if (!found || rank > best) {
            found = true;
            best = rank;
            h.root = root;
            h.mountPoint = point;
            h.hidden = false;
        }
    }
    return found;
}

// The usual mount points of v2 (its own, then a hybrid host's) and of v1's
// memory hierarchy.
constexpr std::string_view v2Points[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
constexpr std::string_view v1Points[] = {"/sys/fs/cgroup/memory"};

// Finds h at its usual mount point, as limitsFrom tells.
bool findUsualMount(const LimitSources& src, Hierarchy& h) {
    if (!src.fsType || !h.path.starts_with('/') || h.path.find("/..") != std::string::npos) {
        return false;
    }
    int64_t type = h.v2 ? cgroupV2Type : cgroupV1Type;
    std::span<const std::string_view> points = h.v2 ? std::span<const std::string_view>(v2Points)
                                                    : std::span<const std::string_view>(v1Points);
    for (std::string_view point : points) {
        std::string own = std::string(point) + (h.path == "/" ? "" : h.path);
        if (src.fsType(std::string(point)) == type &&
            src.fsType(h.v2 ? own : own + "/memory.stat") == type) {
            h.root = "/";
            h.mountPoint = point;
            return true;
        }
    }
    return false;
}

// A limit file's value: nullopt for none, for "max", and for text that is
// no number.
std::optional<uint64_t> limitValue(std::string_view text, bool v1) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    uint64_t n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return std::nullopt;
        }
        uint64_t next = n * 10 + static_cast<uint64_t>(ch - '0');
        if (next / 10 != n) {
            return std::nullopt;  // past 2^64: no limit anyone could set
        }
        n = next;
    }
    if (v1 && n >= v1Unlimited) {
        return std::nullopt;
    }
    return n == 0 ? 1 : n;  // a zero limit is the smallest box, not none
}

// The least of the limits seen so far.
class Least {
public:
    void add(uint64_t v) { least_ = least_ == 0 || v < least_ ? v : least_; }

    // Adds the limit of one file; v1 for a file of cgroup v1.
    void addFile(const FileText& ft, bool v1) {
        if (unreadable(ft)) {
            add(unknownLimit);
        } else if (ft.kind == FileText::Kind::text) {
            addValue(limitValue(ft.text, v1));
        }
    }

    // Adds v1's hierarchical_memory_limit from the text of a memory.stat;
    // true when the file gives that figure as a number.
    bool addStat(const FileText& ft) {
        if (unreadable(ft)) {
            add(unknownLimit);
            return false;
        }
        constexpr std::string_view name = "hierarchical_memory_limit ";
        bool given = false;
        for (std::string_view line : split(ft.text, '\n')) {
            if (line.starts_with(name)) {
                std::string_view value = line.substr(name.size());
                addValue(limitValue(value, true));
                given = given || (!value.empty() &&
                                  value.find_first_not_of("0123456789") == std::string_view::npos);
            }
        }
        return given;
    }

    uint64_t value() const { return least_; }

private:
    // A cgroup's file is never empty: one that reads so is masked.
    static bool unreadable(const FileText& ft) {
        return ft.kind == FileText::Kind::unreadable ||
               (ft.kind == FileText::Kind::text && ft.text.empty());
    }

    void addValue(std::optional<uint64_t> v) {
        if (v) {
            add(*v);
        }
    }

    uint64_t least_ = 0;
};

// The least limit from the process's cgroup in h up to the mounted root.
uint64_t leastLimit(const Hierarchy& h, const LimitSources& src) {
    Least least;
    if (h.hidden) {
        least.add(unknownLimit);  // the files seen there are not the hierarchy's
    }
    // A path outside the mounted root, or outside the namespace's root
    // ("/.."), leaves the mount itself as all the process can see.
    std::string rel = below(h.path, h.root).value_or("");
    if (rel.find("/..") != std::string::npos) {
        rel.clear();
    }
    while (!rel.empty() && rel.back() == '/') {
        rel.pop_back();
    }
    // The kernel's hierarchical figure is the least memory.limit_in_bytes of
    // the cgroup and every ancestor, those above the mounted root too: where
    // it is given, the files on the way up can tell no less.
    if (!h.v2 && least.addStat(src.readFile(h.mountPoint + rel + "/memory.stat"))) {
        return least.value();
    }
    for (;;) {
        std::string dir = h.mountPoint + rel;
        if (h.v2) {
            least.addFile(src.readFile(dir + "/memory.max"), false);
            least.addFile(src.readFile(dir + "/memory.high"), false);
        } else {
            least.addFile(src.readFile(dir + "/memory.limit_in_bytes"), true);
        }
        if (rel.empty()) {
            return least.value();
        }
        rel.erase(rel.rfind('/'));
    }
}

// Reads a small file whole.
FileText readText(const std::string& path) {
    FileText ft;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ft.kind = errno == ENOENT || errno == ENOTDIR ? FileText::Kind::missing
                                                      : FileText::Kind::unreadable;
        return ft;
    }
    ft.kind = FileText::Kind::text;
    char buf[4096];
    constexpr size_t maxBytes = size_t{1} << 20;
    while (ft.text.size() < maxBytes) {
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k < 0) {
            ft.kind = FileText::Kind::unreadable;
        }
        if (k <= 0) {
            break;
        }
        ft.text.append(buf, static_cast<size_t>(k));
    }
    ::close(fd);
    return ft;
}

// The file system type at path, 0 when it is not there.
int64_t fsTypeAt(const std::string& path) {
    struct statfs fs = {};
    return ::statfs(path.c_str(), &fs) == 0 ? static_cast<int64_t>(fs.f_type) : 0;
}

}  // namespace

Limits limitsFrom(const LimitSources& src) {
    Limits lim;
    lim.descriptors = src.descriptors;
    std::optional<std::string> table;
    auto mountTable = [&]() -> std::string_view {
        if (!src.readMountInfo) {
            return src.mountInfo;
        }
        if (!table) {
            table = src.readMountInfo();
        }
        return *table;
    };
    for (bool v2 : {true, false}) {
        Hierarchy h;
        h.v2 = v2;
        std::optional<std::string> path = cgroupPath(src.selfCgroup, v2);
        if (!path) {
            continue;
        }
        h.path = *path;
        if (!findUsualMount(src, h) && !findMount(mountTable(), h)) {
            continue;
        }
        uint64_t m = leastLimit(h, src);
        if (m != 0 && (lim.memory == 0 || m < lim.memory)) {
            lim.memory = m;
        }
    }
    return lim;
}

Limits readLimits() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        // Descriptors cost little; a server that serves many clients raises
        // the soft limit, which only guards programs that cannot cope.
        rlimit raised{rl.rlim_max, rl.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            rl = raised;
        }
    }
    std::string cgroup = readText("/proc/self/cgroup").text;
    return limitsFrom({.selfCgroup = cgroup,
                       .mountInfo = {},
                       .readFile = readText,
                       .descriptors = static_cast<uint64_t>(rl.rlim_cur),
                       .fsType = fsTypeAt,
                       .readMountInfo = [] { return readText("/proc/self/mountinfo").text; }});
}

}  // namespace net
