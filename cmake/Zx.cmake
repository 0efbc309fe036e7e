# Small helpers shared by every folder.

# zx_sources(VAR DIR): the C++ sources directly in DIR.
function(zx_sources var dir)
  file(GLOB _src CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.cpp)
  set(${var} ${_src} PARENT_SCOPE)
endfunction()

# zx_test(NAME SOURCES ... LIBS ...): one GoogleTest program; each test case
# becomes a ctest entry. Tests run in their own temporary machine root.
function(zx_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zx_testkit GTest::gtest GTest::gmock Threads::Threads)
  # The folders tests need: as macros, and ZX_BIN_DIR also in the environment
  # of child programs.
  target_compile_definitions(${name} PRIVATE ZX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             ZX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "ZX_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# zx_test_folder(NAME LIBS ...): a test program from every source in tests/.
function(zx_test_folder name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  zx_sources(_src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(_src)
    zx_test(${name} SOURCES ${_src} LIBS ${T_LIBS})
  endif()
endfunction()
