# Adds every folder below ROOT that holds a CMakeLists.txt, outermost first.
# A folder whose CMakeLists.txt adds its own subfolders marks that with a file
# named ".zz-manual" and is then not descended into.
function(zz_add_areas root)
  if(NOT EXISTS ${root})
    return()
  endif()
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${root} ${root}/*CMakeLists.txt)
  list(SORT lists)
  set(manual "")
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    set(skip FALSE)
    foreach(m IN LISTS manual)
      string(FIND "${dir}/" "${m}/" pos)
      if(pos EQUAL 0)
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    if(dir STREQUAL "")
      continue()
    endif()
    # ZZ_ONLY (a list of folders such as "src/records;tests/records") limits a
    # developer build to some areas while others are half edited.
    get_filename_component(top ${root} NAME)
    if(ZZ_ONLY)
      list(FIND ZZ_ONLY "${top}/${dir}" wanted)
      if(wanted EQUAL -1)
        continue()
      endif()
    endif()
    get_filename_component(top ${root} NAME)
    add_subdirectory(${root}/${dir} ${CMAKE_BINARY_DIR}/areas/${top}/${dir})
    if(EXISTS ${root}/${dir}/.zz-manual)
      list(APPEND manual ${dir})
    endif()
  endforeach()
endfunction()

# Reads the layer list (one source folder a line, bottom first, "#" comments)
# into OUT.
function(zz_read_layers file out)
  file(STRINGS ${file} lines)
  set(areas "")
  foreach(l IN LISTS lines)
    string(STRIP "${l}" l)
    if(l STREQUAL "" OR l MATCHES "^#")
      continue()
    endif()
    list(APPEND areas ${l})
  endforeach()
  set(${out} ${areas} PARENT_SCOPE)
endfunction()

# Adds the source areas of the layer list in its order. ZZ_ONLY limits the
# build to the folders it names, as for the other trees.
function(zz_add_layers file)
  zz_read_layers(${file} areas)
  foreach(dir IN LISTS areas)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
      continue()
    endif()
    if(ZZ_ONLY)
      list(FIND ZZ_ONLY "${dir}" wanted)
      if(wanted EQUAL -1)
        continue()
      endif()
    endif()
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/areas/${dir})
  endforeach()
endfunction()

# zz_library(NAME SOURCES... [DEPS ...]) : one library per source folder.
function(zz_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# zz_test(NAME LABEL SOURCES... [DEPS ...] [TIMEOUT s] [SERIAL]) : a GoogleTest
# binary registered with CTest. SERIAL runs its cases with no other test beside
# them (peers whose timing a loaded machine disturbs).
function(zz_test name)
  cmake_parse_arguments(A "SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZZ_SHARED_DIR="${ZZ_SHARED_DIR}"
    ZZ_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(timeout 600)
  if(A_TIMEOUT)
    set(timeout ${A_TIMEOUT})
  endif()
  math(EXPR timeout "${timeout} * ${ZZ_TIMEOUT_SCALE}")
  set(serial FALSE)
  if(A_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${timeout} RUN_SERIAL ${serial}
                       DISCOVERY_TIMEOUT 60)
endfunction()

# zz_bench(NAME SOURCES... [DEPS ...]) : a Google Benchmark binary.
function(zz_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# zz_fuzz(NAME SOURCES... [DEPS ...] [CORPUS dir]) : a libFuzzer target in a
# fuzz build (ZZ_FUZZ, clang only). In the ordinary build the same sources are
# linked with a plain runner instead (fuzz/standalone_main.cpp) and a test
# (label "fuzz") feeds each target a few thousand inputs, so that the targets
# keep building and running with whatever compiler the tests use.
function(zz_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(ZZ_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  else()
    add_executable(${name} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/standalone_main.cpp)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-smoke)
    set(corpus "")
    if(A_CORPUS)
      set(corpus ${A_CORPUS})
    endif()
    add_test(NAME fuzz.${name} COMMAND ${name} -runs=20000 -max_total_time=20 ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # `make fuzz` builds only what the fuzz targets need.
  if(NOT TARGET zz_fuzz_all)
    add_custom_target(zz_fuzz_all)
  endif()
  add_dependencies(zz_fuzz_all ${name})
endfunction()

# Sources compiled on their own rather than in a unity batch: heavy sources
# that share little with the rest of their target (a batch would only make one
# long compile and hold up the rest of the build), and sources whose file-local
# names clash with another source's.
function(zz_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
