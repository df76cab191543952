# The test framework's header is parsed once and every test source reuses it
# (zz_test). Measured here, it saves 1.5-3 CPU-seconds a test source; a wider
# header (standard library, nlohmann, fmt) for every source did not pay: what
# a source saves in parsing, GCC 12 spends again on the larger image's
# deferred work.
#
# GCC takes a precompiled header only where the flags and the macros it
# mentions match, so the tests share theirs; a source that differs falls back
# to the plain header and is only slower ("-Winvalid-pch" names it).
option(ZZ_PCH "Precompile the test framework's header" ON)
if(ZZ_PCH AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ZZ_PCH OFF)
endif()

# Every test source gets the same threading flag (it defines a macro), and a
# source that cannot take the header is reported without failing the build.
set(ZZ_PCH_TEST_OPTIONS -pthread -Wno-error=invalid-pch)
# ccache caches a source built with a precompiled header only with this
# sloppiness.
set(ZZ_PCH_LAUNCHER "")
if(CCACHE_PROGRAM)
  set(ZZ_PCH_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
endif()

if(ZZ_PCH AND ZZ_BUILD_TESTS)
  add_library(zz_pch_tests OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_link_libraries(zz_pch_tests PRIVATE GTest::gtest)
  target_compile_options(zz_pch_tests PRIVATE ${ZZ_PCH_TEST_OPTIONS})
  target_precompile_headers(zz_pch_tests PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/tests.hpp)
  if(ZZ_PCH_LAUNCHER)
    set_target_properties(zz_pch_tests PROPERTIES CXX_COMPILER_LAUNCHER "${ZZ_PCH_LAUNCHER}")
  endif()
endif()

# zz_use_test_pch(TARGET)
function(zz_use_test_pch target)
  if(TARGET zz_pch_tests)
    target_compile_options(${target} PRIVATE ${ZZ_PCH_TEST_OPTIONS})
    target_precompile_headers(${target} REUSE_FROM zz_pch_tests)
    if(ZZ_PCH_LAUNCHER)
      set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${ZZ_PCH_LAUNCHER}")
    endif()
  endif()
endfunction()
