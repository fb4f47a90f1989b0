# MIVRA_TLS_DIALECT: the TLS compile option of every module, and of the
# benchmarks' floors that are held to them.
#
# A module's thread_locals through TLS descriptors: while the C library's
# static TLS has room, a few instructions instead of a __tls_get_addr call on
# every access, and no block allocated at each thread's first access; its
# dynamic path otherwise. Only where the compiler takes the flag for x86-64:
# aarch64 has descriptors by default and no such flag.
include(CheckCXXCompilerFlag)
set(MIVRA_TLS_DIALECT "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  check_cxx_compiler_flag(-mtls-dialect=gnu2 MIVRA_HAVE_TLS_DESCRIPTORS)
  if(MIVRA_HAVE_TLS_DESCRIPTORS)
    set(MIVRA_TLS_DIALECT -mtls-dialect=gnu2)
  endif()
endif()
