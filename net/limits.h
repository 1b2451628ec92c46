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

// What the limits are read from. readFile gives a file's text, or nullopt
// when it cannot be read.
struct LimitSources {
    std::string_view selfCgroup;  // the text of /proc/self/cgroup
    std::string_view mountInfo;   // the text of /proc/self/mountinfo
    std::function<std::optional<std::string>(const std::string& path)> readFile;
    uint64_t descriptors = 0;
};

// Finds the process's memory cgroup in each hierarchy that has the memory
// controller (cgroup v2, and v1's memory hierarchy), where the mount table
// shows it, and takes the least limit on the way up to the hierarchy's
// mounted root: v2's memory.max and memory.high ("max" for none), v1's
// memory.limit_in_bytes (a value of 2^62 or more for none). A cgroup path
// outside the mounted root, as v1 shows it to a container that shares the
// host's cgroup namespace, stands for the mounted root itself. Missing files
// and texts that are not numbers add no limit.
Limits limitsFrom(const LimitSources& src);

// Raises the soft descriptor limit to the hard one and reads the limits of
// this process from /proc and the cgroup file system. Call it before the
// process confines itself: afterwards no file can be opened.
Limits readLimits();

}  // namespace net
