# The installed mivra's C headers, for extension modules built against it:
#
#   find_package(mivra CONFIG REQUIRED)
#   target_link_libraries(my_module PRIVATE mivra::weave)
#
# mivra::weave carries the include directory, the platform's dl library
# (part of libc since glibc 2.34, a separate libdl before) and the C++17
# that mivra_weave.hpp needs, which a C target does not use. The headers
# include <Python.h>, which python_add_library() already supplies to a
# module. Nothing of mivra is linked: the road finds _weave's exports in the
# loaded module at run time, and the bridge goes through mivra.weave.

# Installed as <package>/share/cmake/mivra, headers in <package>/include;
# found from here so the package may sit in any site-packages.
get_filename_component(mivra_INCLUDE_DIR "${CMAKE_CURRENT_LIST_DIR}/../../../include" ABSOLUTE)

if(NOT TARGET mivra::weave)
  add_library(mivra::weave INTERFACE IMPORTED)
  set_target_properties(mivra::weave PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${mivra_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}"
    INTERFACE_COMPILE_FEATURES cxx_std_17)
endif()
