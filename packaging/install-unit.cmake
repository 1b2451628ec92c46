# Installs deploy/health-server.service with ExecStart pointing at the daemon
# under this install's prefix, and beside it deploy/health-server.socket, the
# listener systemd holds for it. systemd reads units from /lib/systemd/system
# (Debian 12's place for a package's units, where /usr/lib/systemd/system is
# the same folder on a merged /usr) and from PREFIX/lib/systemd/system for
# other prefixes such as /usr/local.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(unitDir /lib/systemd/system)
else()
    set(unitDir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
if(IS_ABSOLUTE "${HEALTH_SBINDIR}")
    set(daemon "${HEALTH_SBINDIR}/health-server")
else()
    set(daemon "${CMAKE_INSTALL_PREFIX}/${HEALTH_SBINDIR}/health-server")
endif()

file(READ "${HEALTH_UNIT_SOURCE}" unit)
string(REGEX REPLACE "\nExecStart=[^\n]*" "\nExecStart=${daemon}" unit "${unit}")
file(MAKE_DIRECTORY "${HEALTH_UNIT_WORK}")
file(WRITE "${HEALTH_UNIT_WORK}/health-server.service" "${unit}")
file(INSTALL DESTINATION "${unitDir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
    WORLD_READ FILES "${HEALTH_UNIT_WORK}/health-server.service" "${HEALTH_SOCKET_SOURCE}")
