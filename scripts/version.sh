# shellcheck shell=bash
# Sourced from the top of the tree by the scripts that stamp what they make:
#   VERSION            the version, from project() in CMakeLists.txt (its one place)
#   REVISION           the commit, with "-dirty" when the tree differs from it;
#                      SOURCE_REVISION, when set, instead
#   SOURCE_DATE_EPOCH  the commit's time, in seconds, unless already set (exported:
#                      compilers and packaging tools read it)
#   CREATED            SOURCE_DATE_EPOCH in RFC 3339, UTC
# Outside a git checkout (or without git) the revision is "unknown" and the
# time is CMakeLists.txt's, so that every script run on one tree agrees on it.

VERSION=$(sed -n 's/^project([^)]*VERSION[[:space:]]\{1,\}\([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -z "$VERSION" ]; then
    echo "$(basename "$0"): CMakeLists.txt: project() sets no VERSION" >&2
    exit 1
fi

if [ -n "${SOURCE_REVISION:-}" ]; then
    REVISION=$SOURCE_REVISION
elif REVISION=$(git rev-parse HEAD 2>/dev/null); then
    [ -z "$(git status --porcelain)" ] || REVISION+=-dirty
else
    REVISION=unknown
fi
: "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct 2>/dev/null || stat -c %Y CMakeLists.txt)}"
export SOURCE_DATE_EPOCH
CREATED=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
