# Builds the modules against an older glibc, so that the wheel runs on older
# systems: glibc's headers and libraries come from the Debian tree named by
# MIVRA_SYSROOT (tools/chroot.sh bullseye root); the compiler, its C++
# headers and its runtime from the host.
if(NOT DEFINED ENV{MIVRA_SYSROOT} OR NOT IS_DIRECTORY "$ENV{MIVRA_SYSROOT}/usr/include")
  message(FATAL_ERROR "MIVRA_SYSROOT must name a Debian tree with libc6-dev")
endif()
set(CMAKE_SYSROOT "$ENV{MIVRA_SYSROOT}")
# The compiler's own library directories come before the sysroot's and hold
# the host's glibc: the sysroot's start files and libraries go first.
set(_mivra_libdir "${CMAKE_SYSROOT}/usr/lib/x86_64-linux-gnu")
foreach(kind SHARED MODULE EXE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-B${_mivra_libdir}/ -L${_mivra_libdir}")
endforeach()
# The interpreter and the build tools are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
