# Small helpers shared by every folder.

# zx_sources(VAR DIR): the C++ sources directly in DIR.
function(zx_sources var dir)
  file(GLOB _src CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.cpp)
  set(${var} ${_src} PARENT_SCOPE)
endfunction()

# zx_test(NAME SOURCES ... LIBS ... [LOCKED FILTER]): one GoogleTest program;
# each test case becomes a ctest entry. Tests run in their own temporary
# machine root. The cases the GoogleTest filter FILTER selects share the
# lock "tune_program": ctest never runs two of them at once, whatever
# program they belong to. They are the cases whose processes the machine
# sees by name (the tune program, which the server, the launcher and the
# method editor look for, and end, by its name on the whole machine).
function(zx_test name)
  cmake_parse_arguments(T "" "LOCKED" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zx_testkit GTest::gtest GTest::gmock Threads::Threads)
  # The folders tests need: as macros, and ZX_BIN_DIR also in the environment
  # of child programs.
  target_compile_definitions(${name} PRIVATE ZX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             ZX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set(_env "ZX_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  if(T_LOCKED)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${T_LOCKED}"
                         PROPERTIES ENVIRONMENT "${_env}" RESOURCE_LOCK tune_program)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${T_LOCKED}"
                         PROPERTIES ENVIRONMENT "${_env}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${_env}")
  endif()
endfunction()

# zx_test_folder(NAME LIBS ... [LOCKED FILTER]): a test program from every
# source in tests/ (LOCKED as for zx_test).
function(zx_test_folder name)
  cmake_parse_arguments(T "" "LOCKED" "LIBS" ${ARGN})
  zx_sources(_src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(_src)
    zx_test(${name} SOURCES ${_src} LIBS ${T_LIBS} LOCKED "${T_LOCKED}")
  endif()
endfunction()
