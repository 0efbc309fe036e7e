# Small helpers shared by every folder.

# zx_sources(VAR DIR): the C++ sources directly in DIR.
function(zx_sources var dir)
  file(GLOB _src CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.cpp)
  set(${var} ${_src} PARENT_SCOPE)
endfunction()

# zx_pictures(TARGET [DIR]): the pictures in DIR/res (DIR: this folder by
# default), compiled into TARGET as Qt resources, each under
# ":/<DIR from the source root>/<file name>" (velorin/shell/res/toolbar.png
# is ":/velorin/shell/toolbar.png"). The code names them by those paths.
function(zx_pictures target)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 1)
    set(dir ${ARGV1})
  endif()
  file(GLOB _files CONFIGURE_DEPENDS ${dir}/res/*.png)
  if(NOT _files)
    message(FATAL_ERROR "zx_pictures: no pictures in ${dir}/res")
  endif()
  file(RELATIVE_PATH _prefix ${CMAKE_SOURCE_DIR} ${dir})
  string(MAKE_C_IDENTIFIER "${_prefix}_pictures" _name)
  # The resource compiler's settings are the Qt package's, found in this scope.
  find_package(Qt6 REQUIRED COMPONENTS Core)
  qt_add_resources(${target} ${_name} PREFIX /${_prefix} BASE ${dir}/res FILES ${_files})
endfunction()

# Sanitizer builds whose runtime guesses the size of a module's dynamic
# thread storage from the C library's layout of old (GCC's before 14, Clang's
# before 17): a block the C library allocated 16 bytes past a page boundary
# is taken for one with a size header in front, and the leak check at the
# exit of a process that loaded such a module (the host data bridge) walks
# a range read from the allocator's chunk header and dies ("Tracer caught
# signal 11"). Any other block is recorded with no size and never walked,
# so leaving __tls_get_addr alone takes nothing from the leak check: the
# blocks are the dynamic linker's allocations, which it walks anyway. The
# option reaches every process of a test (programs and servers it starts)
# through the environment, added to whatever ASAN_OPTIONS holds already.
set(ZX_SANITIZER_TEST_ENV "")
if(SANITIZE AND ((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
                 OR (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)))
  set(ZX_SANITIZER_TEST_ENV ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::intercept_tls_get_addr=0")
endif()

# zx_test(NAME SOURCES ... LIBS ... [ONCE FILTER]): one GoogleTest
# program; each test case becomes a ctest entry. Tests run in their own
# temporary machine root; the system's programs see only the processes of
# their own root, so cases that run them may run at the same time.
#
# ONCE: the cases FILTER selects (GoogleTest name patterns with * and ?,
# ':' between them, e.g. "Suite.Case:Other.*") get the ctest label "once":
# scripts/test runs them under the "C" locale only, not again under the
# comma-decimal one. Mark only slow cases whose outcome cannot depend on
# the process locale: none that checks a number written or read as text (a
# file, a report, a window's text, a message, the tune program's windows),
# and none that is the only case to take its processes' numbers through
# text under the comma-decimal locale. `ctest -N -L once` lists them.
function(zx_test name)
  cmake_parse_arguments(T "" "ONCE" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zx_testkit GTest::gtest GTest::gmock Threads::Threads)
  # The folders tests need: as macros, and ZX_BIN_DIR also in the environment
  # of child programs.
  target_compile_definitions(${name} PRIVATE ZX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             ZX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set(_env "ZX_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "${_env}" ${ZX_SANITIZER_TEST_ENV})
  if(T_ONCE)
    # The cases are known only when ctest discovers them: a script that ctest
    # reads after the discovery labels those whose names match. (ctest names
    # are the GoogleTest names.)
    string(REPLACE "." "\\." _re "${T_ONCE}")
    string(REPLACE "*" ".*" _re "${_re}")
    string(REPLACE "?" "." _re "${_re}")
    string(REPLACE ":" "|" _re "${_re}")
    set(_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_once.cmake")
    file(WRITE "${_script}"
         "foreach(_case IN LISTS ${name}_TESTS)\n"
         "  if(_case MATCHES [=[^(${_re})$]=])\n"
         "    set_tests_properties(\"\${_case}\" PROPERTIES LABELS once)\n"
         "  endif()\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
  endif()
endfunction()

# zx_test_folder(NAME LIBS ... [ONCE FILTER]): a test program from every
# source in tests/ (ONCE as for zx_test).
function(zx_test_folder name)
  cmake_parse_arguments(T "" "ONCE" "LIBS" ${ARGN})
  zx_sources(_src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(_src)
    zx_test(${name} SOURCES ${_src} LIBS ${T_LIBS} ONCE "${T_ONCE}")
  endif()
endfunction()
