# Builds for musl with the compilers of tools/toolchain.sh, whose directory
# MIVRA_TOOLCHAIN names: musl-gcc or zig for C, zig for C++, its libc++
# linked in statically. For aarch64 it is a cross build, as in
# cmake/aarch64.cmake: CMake learns so only when given an emulator.
if(NOT DEFINED ENV{MIVRA_TOOLCHAIN} OR NOT EXISTS "$ENV{MIVRA_TOOLCHAIN}/target")
  message(FATAL_ERROR "MIVRA_TOOLCHAIN must name a directory of tools/toolchain.sh")
endif()
file(STRINGS "$ENV{MIVRA_TOOLCHAIN}/target" _mivra_target LIMIT_COUNT 1)
if(CMAKE_CROSSCOMPILING_EMULATOR AND _mivra_target MATCHES "^aarch64-")
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
endif()
set(CMAKE_C_COMPILER "$ENV{MIVRA_TOOLCHAIN}/cc")
set(CMAKE_CXX_COMPILER "$ENV{MIVRA_TOOLCHAIN}/c++")
