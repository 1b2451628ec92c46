#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// The box the process runs in: the limits it is given, read once at start.
struct Limits {
    // The least memory limit of the process's own cgroup and its ancestors,
    // in bytes; 0 when none binds.
    uint64_t memory = 0;
    // How many descriptors the process may hold (RLIMIT_NOFILE); 0 when
    // unknown.
    uint64_t descriptors = 0;

    bool operator==(const Limits&) const = default;
};

// A limit file as the process sees it: its text, or that it is not there,
// or that it is there and cannot be read.
struct FileText {
    enum class Kind : uint8_t { text, missing, unreadable } kind = Kind::missing;
    std::string text;
};

// A limit that the process cannot learn, as when a limit file exists but
// cannot be read, counts as this: the smallest box the server plans for, so
// that it stays within whatever the real limit is, down to that.
inline constexpr uint64_t unknownLimit = uint64_t{8} << 20;

// The file system types (statfs's f_type) of the cgroup file systems.
inline constexpr int64_t cgroupV1Type = 0x27e0eb;
inline constexpr int64_t cgroupV2Type = 0x63677270;

// What the limits are read from. readFile gives what a file holds.
struct LimitSources {
    std::string_view selfCgroup;  // the text of /proc/self/cgroup
    std::string_view mountInfo;   // the text of /proc/self/mountinfo
    std::function<FileText(const std::string& path)> readFile;
    uint64_t descriptors = 0;
    // The file system type at a path, 0 when it is not there. When set, a
    // hierarchy is looked for first at its usual mount point, and the mount
    // table only where that does not show it.
    std::function<int64_t(const std::string& path)> fsType = {};
    // Gives the mount table, when set, in place of mountInfo; called only
    // when some hierarchy is not found at its usual mount point.
    std::function<std::string()> readMountInfo = {};
};

// Finds the process's memory cgroup in each hierarchy that has the memory
// controller (cgroup v2, and v1's memory hierarchy), where the mount table
// shows it, and takes the least limit on the way up to the hierarchy's
// mounted root: v2's memory.max and memory.high ("max" for none), v1's
// memory.limit_in_bytes (a value of 2^62 or more for none), and v1's
// hierarchical_memory_limit in the process's own memory.stat, which counts
// the ancestors above the mounted root too; where memory.stat gives that
// figure, the files on the way up are not read. v2 has no such figure: from
// inside a cgroup namespace the limits above its root cannot be seen. A
// cgroup path outside the mounted root, as v1 shows it to a container that
// shares the host's cgroup namespace, stands for the mounted root itself.
// Missing files and texts that are not numbers add no limit; a file that
// exists but cannot be read, or reads empty (as one masked by /dev/null
// does), and a hierarchy whose mount another mount hides, add unknownLimit.
//
// The usual mount points, /sys/fs/cgroup for v2 (/sys/fs/cgroup/unified on a
// hybrid host) and /sys/fs/cgroup/memory for v1, stand for the mount table
// where the file system there is the hierarchy's type and the process's own
// cgroup is found below it by its full path (for v1, its memory.stat): the
// hierarchy's root is mounted there, and no other mount covers it.
Limits limitsFrom(const LimitSources& src);

// Raises the soft descriptor limit to the hard one and reads the limits of
// this process from /proc and the cgroup file system. Call it before the
// process confines itself: afterwards no file can be opened.
Limits readLimits();

}  // namespace net
