# Cross build for arm64 (aarch64) on a Debian machine of another
# architecture, with Debian's cross toolchain (crossbuild-essential-arm64)
# and the arm64 packages of the libraries (scripts/deps.sh arm64):
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The same sources and CMakeLists as the native build. The tests run under
# qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), and the hooks they start run
# under it too (tests/support/process.h). See docs/arm64.md.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's multiarch layout: the arm64 libraries sit in
# /usr/lib/aarch64-linux-gnu beside the build machine's, and the headers
# (shared by both) in /usr/include. Programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulator that runs the test programs: Debian 13's qemu-user installs
# qemu-aarch64, Debian 12's qemu-user-static qemu-aarch64-static. None is
# needed to build (the package build has none).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(MERVANE_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
  if(MERVANE_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MERVANE_QEMU_AARCH64})
  endif()
endif()
