# Cross-builds for 64-bit Arm Linux with Debian's aarch64-linux-gnu GCC,
# against the arm64 tree named by MIVRA_SYSROOT (tools/arm64-root.sh SUITE):
# bullseye for the wheels, the tree of the interpreter being built for
# otherwise. The compilers and their flags are tools/toolchain.sh's; their
# C++ headers and runtime are their own.
if(NOT DEFINED ENV{MIVRA_SYSROOT} OR NOT IS_DIRECTORY "$ENV{MIVRA_SYSROOT}/usr/include/aarch64-linux-gnu")
  message(FATAL_ERROR "MIVRA_SYSROOT must name a Debian arm64 tree with libc6-dev")
endif()
# A cross build to CMake only when it is given an emulator that runs what it
# builds (ctest's tests): FindPython then asks its interpreter nothing of the
# ABI, and would refuse free-threaded headers. Otherwise the interpreter it
# asks answers as the aarch64 one: the guest itself, under qemu, or a host
# CPython reading the guest's sysconfig data (tools/aarch64-wheel.sh).
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
endif()
execute_process(
  COMMAND "${CMAKE_CURRENT_LIST_DIR}/../tools/toolchain.sh" aarch64-linux-gnu "$ENV{MIVRA_SYSROOT}"
  OUTPUT_VARIABLE _mivra_toolchain OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(CMAKE_C_COMPILER "${_mivra_toolchain}/cc")
set(CMAKE_CXX_COMPILER "${_mivra_toolchain}/c++")
# Named cc and c++, the compilers leave CMake no prefix to find the
# binutils of the machine by.
foreach(_mivra_tool ar ranlib strip nm objcopy objdump readelf)
  string(TOUPPER "${_mivra_tool}" _mivra_upper)
  set(CMAKE_${_mivra_upper} "${_mivra_toolchain}/${_mivra_tool}")
endforeach()
set(CMAKE_SYSROOT "$ENV{MIVRA_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
