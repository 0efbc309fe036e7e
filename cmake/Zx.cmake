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
#
# Under the thread sanitizer, every process of a test gets the library that
# shows the sanitizer the timed locks it does not see by itself
# (platform/testkit/tsan_clocklock.c), through the environment as well.
set(ZX_SANITIZER_TEST_ENV "")
if(SANITIZE STREQUAL "thread")
  set(ZX_TSAN_PRELOAD ${CMAKE_BINARY_DIR}/bin/libzx_tsan_clocklock.so)
  set(ZX_SANITIZER_TEST_ENV ENVIRONMENT_MODIFICATION "LD_PRELOAD=path_list_prepend:${ZX_TSAN_PRELOAD}")
elseif(SANITIZE AND ((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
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
  set_property(GLOBAL APPEND PROPERTY ZX_TEST_PROGRAMS ${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zx_testkit GTest::gtest GTest::gmock Threads::Threads)
  if(TARGET zx_tsan_clocklock)
    add_dependencies(${name} zx_tsan_clocklock)
  endif()
  # The folders tests need: as macros, and ZX_BIN_DIR also in the environment
  # of child programs.
  target_compile_definitions(${name} PRIVATE ZX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             ZX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set(_env "ZX_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  # Each case is labelled with its program's name (`ctest -L NAME` runs one
  # program's cases).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "${_env}" LABELS ${name} ${ZX_SANITIZER_TEST_ENV})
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
         "    set_tests_properties(\"\${_case}\" PROPERTIES LABELS \"once;${name}\")\n"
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

# Precompiled headers. Most of the time it takes to compile a file here goes
# into parsing the headers of the standard library, GoogleTest and Qt. With
# ZX_PCH they are parsed once for each kind of target, and every target of
# that kind reuses the result:
#   test programs with Qt Widgets  GoogleTest, Qt Widgets, the standard library
#   other test programs            GoogleTest, the standard library
#   other targets with Qt Widgets  Qt Widgets, the standard library
#   other libraries                the standard library
# A file uses a precompiled header only while its compile flags match the
# ones that made it; where they do not, GCC says so (-Winvalid-pch) and
# parses the headers itself. Only headers from outside the project are
# precompiled, so a change to one of ours rebuilds just the files that
# include it. Off by default with a compiler launcher (ccache): the cache
# would hash a precompiled header of some hundred megabytes for each file,
# and keeps none without relaxed checks.
set(_zx_pch_default ON)
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(_zx_pch_default OFF)
endif()
option(ZX_PCH "Precompile the standard library, GoogleTest and Qt headers once for all targets" ${_zx_pch_default})
# The headers: those most files of each kind include already (each file pays
# for loading all of them, so rarely used ones would cost more than they save).
set(ZX_PCH_STD <array> <atomic> <cstdint> <cstdio> <cstdlib> <cstring> <functional> <limits> <memory> <mutex>
               <optional> <span> <stdexcept> <string> <string_view> <system_error> <tuple> <unordered_map>
               <utility> <vector>)
set(ZX_PCH_TESTS <gtest/gtest.h> ${ZX_PCH_STD})
# Qt's headers by class, not its module headers: those bring names that are
# not Qt's own into every file (the X display's type "Display" among them).
set(ZX_PCH_QT <QCloseEvent> <QDialog> <QFont> <QHelpEvent> <QImage> <QKeyEvent> <QList> <QMouseEvent> <QObject>
              <QPaintEvent> <QPainter> <QPointer> <QRect> <QResizeEvent> <QSize> <QString> <QTimerEvent> <QToolTip>
              <QWidget>)
set(ZX_PCH_QT_TESTS <algorithm> <chrono> <cmath> <filesystem> <thread> ${ZX_PCH_TESTS} ${ZX_PCH_QT})

# Every target defined in DIR and the folders below it.
function(_zx_targets_below dir out)
  get_property(_all DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    _zx_targets_below(${_sub} _below)
    list(APPEND _all ${_below})
  endforeach()
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# Whether TARGET compiles with Qt Widgets' usage requirements: Qt6::Widgets
# among the libraries it links or, through their interfaces, those link.
function(_zx_uses_qt_widgets target out)
  get_target_property(_todo ${target} LINK_LIBRARIES)
  set(_seen)
  set(_found FALSE)
  while(_todo)
    list(POP_FRONT _todo _lib)
    if(_lib MATCHES "^\\$<" OR _lib IN_LIST _seen OR NOT TARGET ${_lib})
      continue()  # link-only entries carry no usage requirements
    endif()
    list(APPEND _seen ${_lib})
    if(_lib STREQUAL "Qt6::Widgets")
      set(_found TRUE)
      break()
    endif()
    get_target_property(_next ${_lib} INTERFACE_LINK_LIBRARIES)
    if(_next)
      list(APPEND _todo ${_next})
    endif()
  endwhile()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# Run once every folder is added (deferred below).
function(_zx_precompile_headers)
  if(NOT ZX_PCH)
    return()
  endif()
  set(_src ${CMAKE_BINARY_DIR}/zx_pch/host.cc)
  file(CONFIGURE OUTPUT ${_src} CONTENT "int main() { return 0; }\n")
  # The hosts: built only for the targets that reuse their headers, each with
  # the flags of the targets it serves (test programs are executables).
  add_executable(zx_pch_tests EXCLUDE_FROM_ALL ${_src})
  target_link_libraries(zx_pch_tests PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(zx_pch_tests PRIVATE ${ZX_PCH_TESTS})
  add_library(zx_pch_libs OBJECT EXCLUDE_FROM_ALL ${_src})
  target_precompile_headers(zx_pch_libs PRIVATE ${ZX_PCH_STD})
  if(TARGET Qt6::Widgets)
    add_executable(zx_pch_qt_tests EXCLUDE_FROM_ALL ${_src})
    target_link_libraries(zx_pch_qt_tests PRIVATE Qt6::Widgets GTest::gtest Threads::Threads)
    target_precompile_headers(zx_pch_qt_tests PRIVATE ${ZX_PCH_QT_TESTS})
    add_library(zx_pch_qt EXCLUDE_FROM_ALL OBJECT ${_src})
    target_link_libraries(zx_pch_qt PRIVATE Qt6::Widgets)
    target_precompile_headers(zx_pch_qt PRIVATE ${ZX_PCH_STD} ${ZX_PCH_QT})
  endif()

  get_property(_tests GLOBAL PROPERTY ZX_TEST_PROGRAMS)
  _zx_targets_below(${CMAKE_SOURCE_DIR} _targets)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    # A target that turns them off (DISABLE_PRECOMPILE_HEADERS: one of C
    # sources) is left alone.
    get_target_property(_no_pch ${_t} DISABLE_PRECOMPILE_HEADERS)
    if(_t MATCHES "^zx_pch_" OR _no_pch
       OR NOT _type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    _zx_uses_qt_widgets(${_t} _qt)
    set(_host)
    if(_t IN_LIST _tests)
      set(_host zx_pch_tests)
      if(_qt AND TARGET zx_pch_qt_tests)
        set(_host zx_pch_qt_tests)
      endif()
    elseif(_qt AND TARGET zx_pch_qt)
      set(_host zx_pch_qt)
    elseif(NOT _type STREQUAL "EXECUTABLE")
      set(_host zx_pch_libs)
    endif()
    if(_host)
      target_precompile_headers(${_t} REUSE_FROM ${_host})
      # GCC (12) no longer knows the standard library's headers for system
      # headers once they come precompiled, and reports its false array
      # bounds and string overflow findings inside them (std::string's
      # operator+). Builds without precompiled headers keep both checks.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${_t} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
      endif()
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _zx_precompile_headers)
