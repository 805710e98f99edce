# A faster linker: LLVM's lld links the test executables in a fraction of GNU ld's time, and a
# warm build (every object from ccache) is then mostly links. Used when installed and accepted by
# the compiler, never required: without it the build is the same with the system's linker.
# The Windows cross build keeps the mingw-w64 linker its tests were run with.
# TESSMOOR_LLD=OFF turns it off.
option(TESSMOOR_LLD "Link with lld when it is installed" ON)
if(NOT TESSMOOR_LLD OR WIN32)
  return()
endif()
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TESSMOOR_HAVE_LLD)
if(TESSMOOR_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
  message(STATUS "linker: lld")
endif()
