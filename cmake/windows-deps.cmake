# The libraries of the Windows build: OpenSSL, libcurl and SQLite cross-built statically by
# scripts/build-windows into TESSMOOR_WINDOWS_DEPS/prefix, Debian's header-only libraries through
# the links in TESSMOOR_WINDOWS_DEPS/headers, and GoogleTest built from Debian's sources. The
# targets carry the names the Linux build gets from find_package, so the rest of the build is the
# same on both.
set(TESSMOOR_WINDOWS_DEPS "" CACHE PATH "Folder of the cross-built Windows dependencies (scripts/build-windows)")
if(NOT EXISTS "${TESSMOOR_WINDOWS_DEPS}/prefix/lib/libcurl.a")
  message(FATAL_ERROR "No cross-built dependencies in '${TESSMOOR_WINDOWS_DEPS}': run scripts/build-windows --deps")
endif()
set(_prefix ${TESSMOOR_WINDOWS_DEPS}/prefix)
set(_headers ${TESSMOOR_WINDOWS_DEPS}/headers)

# GCC 12 reports std::string copies it inlines as overlapping memcpy calls at -O2 (GCC bug
# 105329); the MinGW build meets it in many files, the Linux build does not.
target_compile_options(tessmoor_warnings INTERFACE -Wno-restrict)

# Every program is one self-contained .exe: no MinGW runtime DLLs beside it.
add_link_options(-static)
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# The simulated dxTrade platform's object file holds more sections than the default COFF limit.
add_compile_options(-Wa,-mbig-obj)

function(_tessmoor_header_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  # SYSTEM: their warnings are not ours to fix.
  set_target_properties(${name} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_headers}
                                           INTERFACE_INCLUDE_DIRECTORIES ${_headers})
endfunction()
_tessmoor_header_target(nlohmann_json::nlohmann_json)
_tessmoor_header_target(CLI11::CLI11)
_tessmoor_header_target(Boost::headers)
_tessmoor_header_target(date::date-tz)
_tessmoor_header_target(tomlplusplus::tomlplusplus)
set_property(TARGET tomlplusplus::tomlplusplus PROPERTY INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)

function(_tessmoor_static_target name file)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${_prefix}/lib/${file}
                                           INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_prefix}/include
                                           INTERFACE_INCLUDE_DIRECTORIES ${_prefix}/include)
endfunction()
find_library(_zlib NAMES libz.a z REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED GLOBAL)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${_zlib})
_tessmoor_static_target(OpenSSL::Crypto libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)
_tessmoor_static_target(OpenSSL::SSL libssl.a)
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
_tessmoor_static_target(CURL::libcurl libcurl.a)
set_target_properties(CURL::libcurl PROPERTIES INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
                                               INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ZLIB::ZLIB;ws2_32;crypt32;bcrypt")
_tessmoor_static_target(SQLite::SQLite3 libsqlite3.a)

if(TESSMOOR_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest names its targets GTest::gtest, GTest::gtest_main, GTest::gmock itself.
endif()
