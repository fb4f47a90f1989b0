# Cross-builds for 64-bit Arm Linux with Debian's aarch64-linux-gnu GCC,
# against the arm64 tree named by MIVRA_SYSROOT (tools/arm64-root.sh SUITE):
# bullseye for the wheels, the tree of the interpreter being built for
# otherwise. The compiler's C++ headers and runtime are its own.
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
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT "$ENV{MIVRA_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The compiler searches its own glibc (the cross toolchain's, in
# /usr/aarch64-linux-gnu) before the sysroot's, headers and libraries alike.
# Its own header directories (C++ and GCC's), then the sysroot's.
function(_mivra_include_flags lang out)
  execute_process(COMMAND ${CMAKE_${lang}_COMPILER} -x ${ARGN} -E -v -
    INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)End of search list.*" "\\1"
    listing "${listing}")
  string(REGEX REPLACE "[ \n]+" ";" dirs "${listing}")
  set(flags -nostdinc)
  foreach(dir IN LISTS dirs)
    get_filename_component(dir "${dir}" REALPATH)
    if(dir MATCHES "^/usr/lib/gcc-cross/|/include/c\\+\\+/")
      list(APPEND flags "-isystem ${dir}")
    endif()
  endforeach()
  list(APPEND flags "-isystem ${CMAKE_SYSROOT}/usr/include/aarch64-linux-gnu"
    "-isystem ${CMAKE_SYSROOT}/usr/include")
  list(JOIN flags " " flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()
_mivra_include_flags(C _mivra_c c)
_mivra_include_flags(CXX _mivra_cxx c++)
set(CMAKE_C_FLAGS_INIT "${_mivra_c}")
set(CMAKE_CXX_FLAGS_INIT "${_mivra_cxx}")

# Start files and libraries from the sysroot first; bullseye keeps libc in
# /lib, later trees merge it into /usr/lib.
set(_mivra_libflags "")
foreach(dir usr/lib/aarch64-linux-gnu lib/aarch64-linux-gnu)
  if(IS_DIRECTORY "${CMAKE_SYSROOT}/${dir}")
    string(APPEND _mivra_libflags " -B${CMAKE_SYSROOT}/${dir}/ -L${CMAKE_SYSROOT}/${dir}")
  endif()
endforeach()
foreach(kind SHARED MODULE EXE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${_mivra_libflags}")
endforeach()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
