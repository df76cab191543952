# Third-party packages, found once for every area.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

set(Boost_NO_WARN_NEW_VERSIONS ON)
# Boost.URL and protobuf are linked in: a shared library costs every start of
# the program its loading and symbol lookups.
set(Boost_USE_STATIC_LIBS ON)
set(Protobuf_USE_STATIC_LIBS ON)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(TBB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Protobuf REQUIRED)
include(GoogleTest)

pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(BZip2 REQUIRED)

# The window and web view are linked only by the shell.
pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)

# V8 from Debian's libnode: system paths first, then the private prefix that
# scripts/install-deps unpacks when the machine's nodejs conflicts.
set(ZZ_NODE_PREFIX ${CMAKE_SOURCE_DIR}/build/node-prefix CACHE PATH "Unpacked libnode prefix")
# The headers are taken only beside the library they belong to (a third-party
# nodejs may put headers of another V8 in /usr/include/node).
find_library(V8_NODE_LIBRARY NAMES libnode.so.108
             PATHS /usr/lib/x86_64-linux-gnu ${ZZ_NODE_PREFIX}/usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH)
if(V8_NODE_LIBRARY)
  get_filename_component(_v8_root ${V8_NODE_LIBRARY} DIRECTORY)
  get_filename_component(_v8_root ${_v8_root}/../../.. ABSOLUTE)
  find_path(V8_INCLUDE_DIR v8.h PATHS ${_v8_root}/usr/include/node NO_DEFAULT_PATH)
endif()
if(V8_INCLUDE_DIR AND V8_NODE_LIBRARY)
  add_library(zz_v8 INTERFACE)
  target_include_directories(zz_v8 SYSTEM INTERFACE ${V8_INCLUDE_DIR})
  target_link_libraries(zz_v8 INTERFACE ${V8_NODE_LIBRARY} -l:libuv.so.1)
  get_filename_component(V8_LIB_DIR ${V8_NODE_LIBRARY} DIRECTORY)
  target_link_options(zz_v8 INTERFACE -Wl,-rpath,${V8_LIB_DIR})
  set(ZZ_HAVE_V8 ON)
elseif(ZZ_ONLY)
  # A build of a few areas may not need it; those that do are skipped.
  message(WARNING "V8 (libnode) not found: the areas that need it are skipped (scripts/install-deps installs it)")
  set(ZZ_HAVE_V8 OFF)
else()
  # The program cannot run strategies or indicators without it: stop here
  # rather than fail at the link.
  message(FATAL_ERROR "V8 (libnode) not found in /usr/lib/x86_64-linux-gnu or ${ZZ_NODE_PREFIX}: "
                      "run scripts/install-deps (it unpacks Debian's libnode into build/node-prefix when the "
                      "machine's nodejs conflicts with libnode-dev), or point -DZZ_NODE_PREFIX at an unpacked one")
endif()

# Material shared with the tests (conformance suites) lives beside the checkout.
if(EXISTS ${CMAKE_SOURCE_DIR}/../shared)
  get_filename_component(ZZ_SHARED_DIR_DEFAULT ${CMAKE_SOURCE_DIR}/../shared ABSOLUTE)
else()
  set(ZZ_SHARED_DIR_DEFAULT "")
endif()
set(ZZ_SHARED_DIR ${ZZ_SHARED_DIR_DEFAULT} CACHE PATH "Shared test material")
