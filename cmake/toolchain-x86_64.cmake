# Build for x86-64 Linux with Debian's x86_64-linux-gnu-g++: the native
# compiler on an x86-64 host, g++-x86-64-linux-gnu on any other.
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)

if(NOT CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(CMAKE_SYSTEM_NAME Linux)
    set(CMAKE_SYSTEM_PROCESSOR x86_64)
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-x86_64)
    set(CMAKE_FIND_ROOT_PATH /usr/x86_64-linux-gnu)
    set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
    set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
