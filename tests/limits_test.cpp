/*
 * Runs net::limitsFrom over made-up cgroup files and mount tables and checks the memory limit it
 * settles on. Each row gives the process's cgroup lines and a map from path to file text, which
 * lambdas serve in place of the real file system, so the host's own limits play no part. The first
 * test hands the mount table over as text; the second puts it behind a callback, adds a lookup of
 * file system types, and also checks whether the callback ran. Several rows plant a decoy file
 * whose figure would show in the result if the wrong path were read.
 */
#include "net/limits.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace {

// Mount table lines as the kernel writes them.
constexpr std::string_view v2Mount =
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// The fourth field is the root within the hierarchy, the fifth the mount point, and the last names
// the controller. As the root is /, a cgroup path is simply appended: /a/b lies at
// /sys/fs/cgroup/memory/a/b.
constexpr std::string_view v1MemoryMount =
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
// Has the same type, cgroup, as the memory mount and stands before it in v1Host. A reader that
// took the first v1 line without looking at its controller would search below cpu and miss the
// memory limits.
constexpr std::string_view v1CpuMount =
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
// On a hybrid host both hierarchies can hold a limit, and the smaller one counts: in
// v1AndV2TheLeastBinds v1 says 64 MiB, this mount says 32 MiB, and 32 MiB is expected.
constexpr std::string_view hybridV2Mount =
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// A container that shares the host's cgroup namespace on v1: its own cgroup
// is mounted where the controller's root would be.
constexpr std::string_view v1ContainerMount =
    "800 790 0:32 /docker/abc /sys/fs/cgroup/memory ro,nosuid master:15 - cgroup cgroup "
    "rw,memory\n";
// Not a cgroup mount, though its mount point is a prefix of every path. Alone in the table, as in
// unmountedHierarchy, it must not lead to /memory.max: the 1048576 there is ignored and the result
// is 0.
constexpr std::string_view rootMount = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

// This is 2^63 - 4096, the largest signed 64-bit number rounded down to a 4096-byte page, which v1
// shows where no limit is set. It parses as a good number, so it has to be told from a real limit
// by its size.
constexpr std::string_view unlimitedV1 = "9223372036854771712\n";

// Rows fill this by position, so the order of the members matters. The last one has a default so
// that a row with no failing file can leave it out.
struct Case {
    std::string_view name;
    // Lines of the form id:controllers:path. The v2 path is on the line starting 0::, and the v1
    // path is on the line whose controllers include memory, perhaps among others, as in
    // 5:cpu,memory:/x.
    std::string_view selfCgroup;
    // Owns its text, because rows join it from pieces; a view of such a temporary would dangle.
    std::string mountInfo;
    // Looked up by the exact path asked for, with no normalising, so a path with .. in it is a key
    // of its own. In v2OutsideTheNamespaceRootSeesTheMount the 1 MiB under such a key is a decoy,
    // and the 8 MiB at the mount point is expected.
    std::map<std::string, std::string> files;
    // In bytes, with 0 for no limit. A limit file that says 0 therefore cannot be passed on as it
    // is, and its row expects 1 instead.
    uint64_t memory;
    std::set<std::string> unreadable = {};  // there, but reading them fails
};

// Built at start-up, like v2Host and the table of cases. Such objects are initialised in the order
// they are defined within a file, so both hosts must stay above the table that copies them.
const std::string v1Host = std::string(rootMount) + std::string(v1CpuMount) +
                           std::string(v1MemoryMount) + std::string(hybridV2Mount);
const std::string v2Host = std::string(rootMount) + std::string(v2Mount);

// A limit set on any level up to the mount point binds. In v2NestedAncestorBinds ctr and kubepods
// say max and pod1 between them says 33554432, so 32 MiB is expected. Where the mount's root is
// itself a cgroup, that root is first taken off the path: in v1ContainerWithTheHostsNamespace
// /docker/abc less the root /docker/abc leaves the mount point, whose file says 16 MiB, and the 1
// further down is a decoy. Text that is no number, is negative or does not fit 64 bits adds no
// limit and does not spoil a good one beside it.
const Case cases[] = {
    {"v2ContainerOwnLimit",
     "0::/\n",
     v2Host,
     {{"/sys/fs/cgroup/memory.max", "16777216\n"}, {"/sys/fs/cgroup/memory.high", "max\n"}},
     16 << 20},
    {"v2HighBelowMax",
     "0::/\n",
     v2Host,
     {{"/sys/fs/cgroup/memory.max", "16777216\n"}, {"/sys/fs/cgroup/memory.high", "12582912\n"}},
     12 << 20},
    {"v2MaxMeansNone",
     "0::/\n",
     v2Host,
     {{"/sys/fs/cgroup/memory.max", "max\n"}, {"/sys/fs/cgroup/memory.high", "max\n"}},
     0},
    {"v2NestedAncestorBinds",
     "0::/kubepods/pod1/ctr\n",
     v2Host,
     {{"/sys/fs/cgroup/kubepods/pod1/ctr/memory.max", "max\n"},
      {"/sys/fs/cgroup/kubepods/pod1/memory.max", "33554432\n"},
      {"/sys/fs/cgroup/kubepods/memory.max", "max\n"}},
     32 << 20},
    {"v2NestedOwnBelowAncestor",
     "0::/system.slice/health-server.service\n",
     v2Host,
     {{"/sys/fs/cgroup/system.slice/health-server.service/memory.max", "16777216\n"},
      {"/sys/fs/cgroup/system.slice/memory.max", "1073741824\n"}},
     16 << 20},
    {"v2ZeroIsTheSmallestBoxNotNone", "0::/\n", v2Host, {{"/sys/fs/cgroup/memory.max", "0\n"}}, 1},
    {"v2OutsideTheNamespaceRootSeesTheMount",
     "0::/../other\n",
     v2Host,
     {{"/sys/fs/cgroup/memory.max", "8388608\n"},
      {"/sys/fs/cgroup/../other/memory.max", "1048576\n"}},
     8 << 20},
    {"v1HostNested",
     "9:name=systemd:/\n4:memory:/a/b\n1:cpu:/\n0::/\n",
     v1Host,
     {{"/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", std::string(unlimitedV1)},
      {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "8388608\n"},
      {"/sys/fs/cgroup/memory/memory.limit_in_bytes", std::string(unlimitedV1)}},
     8 << 20},
    {"v1HugeMeansNone",
     "4:memory:/a\n0::/\n",
     v1Host,
     {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", std::string(unlimitedV1)},
      {"/sys/fs/cgroup/memory/memory.limit_in_bytes", std::string(unlimitedV1)}},
     0},
    {"v1ContainerWithTheHostsNamespace",
     "4:memory:/docker/abc\n",
     std::string(rootMount) + std::string(v1ContainerMount),
     {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "16777216\n"},
      {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "1\n"}},
     16 << 20},
    {"v1ControllersListedTogether",
     "5:cpu,memory:/x\n",
     std::string(rootMount) +
         "35 31 0:32 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n",
     {{"/sys/fs/cgroup/cpu,memory/x/memory.limit_in_bytes", "4194304\n"}},
     4 << 20},
    {"v1AndV2TheLeastBinds",
     "4:memory:/\n0::/\n",
     v1Host,
     {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "67108864\n"},
      {"/sys/fs/cgroup/unified/memory.max", "33554432\n"}},
     32 << 20},
    {"escapedMountPoint",
     "0::/\n",
     std::string(rootMount) + "30 24 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n",
     {{"/cg root/memory.max", "2097152\n"}},
     2 << 20},
    {"missingFiles", "0::/\n4:memory:/\n", v1Host, {}, 0},
    {"noCgroupAtAll", "", "", {}, 0},
    {"unmountedHierarchy", "0::/\n", std::string(rootMount), {{"/memory.max", "1048576\n"}}, 0},
    {"garbageAddsNoLimit",
     "0::/a/b/c\n",
     v2Host,
     {{"/sys/fs/cgroup/a/b/c/memory.max", "lots\n"},
      {"/sys/fs/cgroup/a/b/memory.max", "-5\n"},
      {"/sys/fs/cgroup/a/memory.max", "99999999999999999999999\n"}},
     0},
    {"garbageBesideAGoodLimit",
     "0::/a\n",
     v2Host,
     {{"/sys/fs/cgroup/a/memory.max", "16777216\n"}, {"/sys/fs/cgroup/a/memory.high", "1e6\n"}},
     16 << 20},
    // A limit that is there but cannot be read may be any: the plan takes
    // the smallest box it plans for, or a smaller limit it knows.
    {"v2UnreadableIsTheSmallestBox",
     "0::/a\n",
     v2Host,
     {{"/sys/fs/cgroup/memory.max", "max\n"}},
     net::unknownLimit,
     {"/sys/fs/cgroup/a/memory.max"}},
    {"v2UnreadableAboveAKnownSmallerLimit",
     "0::/a\n",
     v2Host,
     {{"/sys/fs/cgroup/a/memory.max", "4194304\n"}},
     4 << 20,
     {"/sys/fs/cgroup/memory.high"}},
    {"v2EmptyAsMaskedByDevNull",
     "0::/\n",
     v2Host,
     {{"/sys/fs/cgroup/memory.max", ""}, {"/sys/fs/cgroup/memory.high", "max\n"}},
     net::unknownLimit},
    {"v1UnreadableLimit",
     "4:memory:/a\n",
     v1Host,
     {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", std::string(unlimitedV1)}},
     net::unknownLimit,
     {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes"}},
    {"v1UnreadableStat",
     "4:memory:/a\n",
     v1Host,
     {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", std::string(unlimitedV1)}},
     net::unknownLimit,
     {"/sys/fs/cgroup/memory/a/memory.stat"}},
    // A container under a parent cgroup that holds the limit: the parent is
    // above the mounted root, and only memory.stat tells of it.
    {"v1LimitAboveTheMountedRoot",
     "4:memory:/machine/box/ctr\n",
     std::string(rootMount) +
         "800 790 0:32 /machine/box/ctr /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
     {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", std::string(unlimitedV1)},
      {"/sys/fs/cgroup/memory/memory.stat",
       "cache 0\nrss 4096\nhierarchical_memory_limit 16777216\n"
       "hierarchical_memsw_limit 9223372036854771712\ntotal_cache 0\n"}},
     16 << 20},
    {"v1StatWithoutALimit",
     "4:memory:/\n",
     v1Host,
     {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", std::string(unlimitedV1)},
      {"/sys/fs/cgroup/memory/memory.stat",
       "rss 1\nhierarchical_memory_limit 9223372036854771712\n"}},
     0},
    {"v1StatBelowItsOwnLimit",
     "4:memory:/a\n",
     v1Host,
     {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "33554432\n"},
      {"/sys/fs/cgroup/memory/a/memory.stat", "hierarchical_memory_limit 12582912\n"}},
     12 << 20},
    // memory.stat's figure already holds every level's own limit: the
    // files on the way up are not read, readable or not.
    {"v1StatAnswersForTheLevels",
     "4:memory:/a/b\n",
     v1Host,
     {{"/sys/fs/cgroup/memory/a/b/memory.stat", "hierarchical_memory_limit 25165824\n"},
      {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "4194304\n"}},
     24 << 20,
     {"/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
    // A memory.stat without the figure as a number leaves the levels' files
    // to tell.
    {"v1StatFigureNoNumberWalksTheLevels",
     "4:memory:/a\n",
     v1Host,
     {{"/sys/fs/cgroup/memory/a/memory.stat", "hierarchical_memory_limit -1\n"},
      {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "4194304\n"}},
     4 << 20},
    {"v1StatWithoutTheFigureWalksTheLevels",
     "4:memory:/a/b\n",
     v1Host,
     {{"/sys/fs/cgroup/memory/a/b/memory.stat", "cache 0\nrss 4096\n"},
      {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "4194304\n"}},
     4 << 20},
    // A folder masked with an empty file system: the cgroup's files are not
    // those seen at its mount point, whatever is found there.
    {"maskedMountPoint",
     "0::/\n",
     v2Host + "900 30 0:90 / /sys/fs/cgroup ro,relatime - tmpfs tmpfs ro,size=0k\n",
     {},
     net::unknownLimit},
    {"maskAboveTheMountPoint",
     "4:memory:/\n",
     v1Host + "900 31 0:90 / /sys/fs ro - tmpfs tmpfs ro\n",
     {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", std::string(unlimitedV1)}},
     net::unknownLimit},
    {"mountsBesideTheHierarchyHideNothing",
     "0::/\n",
     v2Host + "901 30 0:91 / /sys/fs/cgroupx rw - tmpfs tmpfs rw\n" +
         "902 1 0:92 / / rw - overlay overlay rw\n",
     {{"/sys/fs/cgroup/memory.max", "16777216\n"}},
     16 << 20},
    {"malformedLinesAreSkipped",
     "garbage\n0::/\n",
     "junk\n" + v2Host + "1 2 3 - cgroup2\n35 31 0:32 / /x rw - cgroup cgroup\n",
     {{"/sys/fs/cgroup/memory.max", "16777216\n"}},
     16 << 20},
};

TEST(Limits, MemoryFromTheCgroupFiles) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The lambda refers to the row and not to a copy, so src is used only within this turn of
        // the loop. There is no type lookup here: the table in mountInfo is what leads to the
        // files.
        net::LimitSources src{.selfCgroup = tc.selfCgroup,
                              .mountInfo = tc.mountInfo,
                              .readFile =
                                  [&](const std::string& path) {
                                      // A path found in neither collection leaves ft as it was
                                      // made, which stands for a file that is not there. That
                                      // differs from a failed read: missingFiles expects 0, while
                                      // an unreadable limit can bring the result down to
                                      // unknownLimit.
                                      net::FileText ft;
                                      auto it = tc.files.find(path);
                                      // Asked first, so a path listed both here and in files would
                                      // count as unreadable.
                                      if (tc.unreadable.contains(path)) {
                                          ft.kind = net::FileText::Kind::unreadable;
                                      } else if (it != tc.files.end()) {
                                          ft = {net::FileText::Kind::text, it->second};
                                      }
                                      return ft;
                                  },
                              .descriptors = 1024};
        net::Limits lim = net::limitsFrom(src);
        EXPECT_EQ(lim.memory, tc.memory);
        // The descriptor count given above must come back unchanged whatever the memory files
        // hold, also in rows where they are missing or garbage.
        EXPECT_EQ(lim.descriptors, 1024u);
    }
}

// Where the usual mount points answer, the mount table is not read; where
// they do not, it is, and it decides as it always has.
struct UsualCase {
    std::string_view name;
    std::string_view selfCgroup;
    // A path that is not a key gets type 0, which matches neither cgroup type.
    std::map<std::string, int64_t> fsTypes;  // a path not here is not there
    std::map<std::string, std::string> files;
    uint64_t memory;
    // Whether the mount table is expected to be asked for. The memory figure alone would not show
    // a needless read that led to the same limit.
    bool tableRead;
};

// Stands for a usual mount point that exists but holds no cgroup files itself. In
// noCgroupFileSystemAtTheUsualPoint the 1 MiB found there is a decoy, and the table leads to the 2
// MiB at /cg.
constexpr int64_t tmpfsType = 0x01021994;
// On a hybrid host the v2 hierarchy is at /sys/fs/cgroup/unified, below a
// tmpfs.
const std::map<std::string, int64_t> hybridTypes = {
    {"/sys/fs/cgroup", tmpfsType},
    {"/sys/fs/cgroup/unified", net::cgroupV2Type},
    {"/sys/fs/cgroup/memory", net::cgroupV1Type},
    {"/sys/fs/cgroup/memory/a/memory.stat", net::cgroupV1Type},
};

// The usual point answers only if the process's own cgroup is found below it with the right type.
// For /docker/abc only /sys/fs/cgroup has a type, so the table is read and the walk up from
// /cg/docker/abc ends at /cg with 2 MiB. For v1 it is the cgroup's memory.stat that must be there:
// /b has none, so the table is read and the levels give 8 MiB and 4 MiB, of which 4 MiB binds. A
// path that starts with /.. goes to the table even though its type would match.
const UsualCase usualCases[] = {
    {"v2AtItsUsualPoint",
     "0::/a\n",
     {{"/sys/fs/cgroup", net::cgroupV2Type}, {"/sys/fs/cgroup/a", net::cgroupV2Type}},
     {{"/sys/fs/cgroup/a/memory.max", "16777216\n"}},
     16 << 20,
     false},
    {"v2AtTheRoot",
     "0::/\n",
     {{"/sys/fs/cgroup", net::cgroupV2Type}},
     {{"/sys/fs/cgroup/memory.max", "4194304\n"}},
     4 << 20,
     false},
    {"hybridV1AndV2AtTheirUsualPoints",
     "4:memory:/a\n0::/\n",
     hybridTypes,
     {{"/sys/fs/cgroup/memory/a/memory.stat", "hierarchical_memory_limit 33554432\n"},
      {"/sys/fs/cgroup/unified/memory.max", "16777216\n"}},
     16 << 20,
     false},
    // The table's mount of v2 is at /cg, where the limit is.
    {"noCgroupFileSystemAtTheUsualPoint",
     "0::/\n",
     {{"/sys/fs/cgroup", tmpfsType}},
     {{"/cg/memory.max", "2097152\n"}, {"/sys/fs/cgroup/memory.max", "1048576\n"}},
     2 << 20,
     true},
    // A container's own cgroup mounted as the root: its full path is not
    // found below the mount point, and the table tells where it is.
    {"ownCgroupNotBelowTheUsualPoint",
     "0::/docker/abc\n",
     {{"/sys/fs/cgroup", net::cgroupV2Type}},
     {{"/cg/memory.max", "2097152\n"}},
     2 << 20,
     true},
    {"v1WithoutItsMemoryStatAtTheUsualPoint",
     "4:memory:/b\n",
     hybridTypes,
     {{"/sys/fs/cgroup/memory/b/memory.limit_in_bytes", "8388608\n"},
      {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "4194304\n"}},
     4 << 20,
     true},
    {"pathOutsideTheNamespaceRoot",
     "0::/../x\n",
     {{"/sys/fs/cgroup", net::cgroupV2Type}, {"/sys/fs/cgroup/../x", net::cgroupV2Type}},
     {{"/cg/memory.max", "2097152\n"}, {"/sys/fs/cgroup/../x/memory.max", "1048576\n"}},
     2 << 20,
     true},
};

// The table puts v2 at /cg, away from its usual point, so using it by mistake also changes the
// figure: v2AtItsUsualPoint would find nothing under /cg and report 0 in place of 16 MiB.
TEST(Limits, UsualMountPointsBeforeTheMountTable) {
    // v2 at /cg and v1's memory at its usual point: what the table shows
    // where the usual points do not answer.
    const std::string table = std::string(rootMount) +
                              "30 24 0:26 / /cg rw - cgroup2 cgroup2 rw\n" +
                              std::string(v1MemoryMount);
    for (const UsualCase& tc : usualCases) {
        SCOPED_TRACE(tc.name);
        // Made anew for each row, so a read in one row cannot count for the next.
        bool tableRead = false;
        // mountInfo is left empty so that the table can be had only through readMountInfo, where
        // the read is noticed. The initialisers must keep the order in which LimitSources declares
        // its members.
        net::LimitSources src{.selfCgroup = tc.selfCgroup,
                              .mountInfo = {},
                              .readFile =
                                  [&](const std::string& path) {
                                      auto it = tc.files.find(path);
                                      return it == tc.files.end()
                                                 ? net::FileText{}
                                                 : net::FileText{net::FileText::Kind::text,
                                                                 it->second};
                                  },
                              .descriptors = 1024,
                              .fsType =
                                  [&](const std::string& path) {
                                      auto it = tc.fsTypes.find(path);
                                      return it == tc.fsTypes.end() ? int64_t{0} : it->second;
                                  },
                              .readMountInfo =
                                  [&] {
                                      // Set through a reference to the local flag, which is why
                                      // the flag is declared before src and checked only after
                                      // limitsFrom has returned.
                                      tableRead = true;
                                      return table;
                                  }};
        EXPECT_EQ(net::limitsFrom(src).memory, tc.memory);
        // Checked in both directions: a row fails if the table is read without need, and also if
        // it is left unread where the usual points give no answer.
        EXPECT_EQ(tableRead, tc.tableRead);
    }
}

}  // namespace
