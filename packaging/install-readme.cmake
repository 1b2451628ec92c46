# Installs README.md as the package's document, without the parts that are
# for a reader of the source tree: each block from a line
# "<!-- source tree -->" to a line "<!-- end of source tree -->" is left out,
# so that the installed copy names no file or script the host does not have.
# The cut depends on the text alone: every build of one tree installs the
# same bytes.
set(open "<!-- source tree -->\n")
set(close "<!-- end of source tree -->\n")
file(READ "${HEALTH_README_SOURCE}" text)
set(kept "")
string(LENGTH "${close}" closeLength)
string(FIND "${text}" "${open}" start)
string(FIND "${text}" "${close}" end)
while(NOT (start EQUAL -1 AND end EQUAL -1))
    if(start EQUAL -1 OR end LESS start)
        message(FATAL_ERROR "README.md: a source-tree block is not opened and closed in order")
    endif()
    string(SUBSTRING "${text}" 0 ${start} before)
    math(EXPR after "${end} + ${closeLength}")
    string(SUBSTRING "${text}" ${after} -1 text)
    string(APPEND kept "${before}")
    # A block between two blank lines leaves one of them.
    if(kept MATCHES "\n\n$" AND text MATCHES "^\n")
        string(SUBSTRING "${text}" 1 -1 text)
    endif()
    string(FIND "${text}" "${open}" start)
    string(FIND "${text}" "${close}" end)
endwhile()
string(APPEND kept "${text}")
if(IS_ABSOLUTE "${HEALTH_DOCDIR}")
    set(docDir "${HEALTH_DOCDIR}")
else()
    set(docDir "${CMAKE_INSTALL_PREFIX}/${HEALTH_DOCDIR}")
endif()
file(MAKE_DIRECTORY "${HEALTH_README_WORK}")
file(WRITE "${HEALTH_README_WORK}/README.md" "${kept}")
file(INSTALL DESTINATION "${docDir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
    WORLD_READ FILES "${HEALTH_README_WORK}/README.md")
