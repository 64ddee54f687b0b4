# Cross-building for 64-bit Arm Linux with Debian's cross compiler
# (apt-get install g++-aarch64-linux-gnu, which brings the static C and C++
# libraries for arm64 in /usr/aarch64-linux-gnu). The release-aarch64 preset
# uses it; qemu-aarch64 (Debian's qemu-user) runs what it builds.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and libraries come from the arm64 tree only, never from the
# build machine's; the programs the build runs (gzip) are the build
# machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
