# Build helpers shared by every directory of the tree.

set(ZETA_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address;undefined")

# Warnings for our own sources; generated sources (rpcgen output) are left alone.
add_library(zeta_warnings INTERFACE)
target_compile_options(zeta_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Werror)

# Shared objects must resolve every symbol at link time, except under sanitizers:
# clang leaves the sanitizer runtime to the executable.
set(ZETA_NO_UNDEFINED "-Wl,--no-undefined")
if(ZETA_SANITIZE)
  set(ZETA_NO_UNDEFINED "")
  string(REPLACE ";" "," _zeta_san "${ZETA_SANITIZE}")
  add_compile_options(-fsanitize=${_zeta_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_zeta_san})
endif()

# zeta_target_defaults(target): warnings as errors and the include root.
function(zeta_target_defaults target)
  target_link_libraries(${target} PRIVATE zeta_warnings)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
endfunction()

# zeta_add_library(name SOURCES... [DEPS libs...]): a static component library.
function(zeta_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  zeta_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# zeta_add_shared_library(name SOURCES... [DEPS libs...]): a library of which a
# process must hold exactly one copy, however many modules it loads (tables of
# registered classes and I/O kinds, thread error information, log sinks). Its
# symbols are visible; the modules and programs that use it keep theirs hidden.
function(zeta_add_shared_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  zeta_target_defaults(${name})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_link_options(${name} PRIVATE ${ZETA_NO_UNDEFINED})
endfunction()

# zeta_add_module(name SOURCES... [DEPS libs...]): a loadable automation module
# (shared library without the lib prefix) that exports its entry points through
# ZETA_EXPORT only.
function(zeta_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  zeta_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE ${ZETA_NO_UNDEFINED})
endfunction()

# zeta_add_test(name SOURCES... [DEPS libs...] [LABELS labels...] [RESOURCE_LOCK names...]): one GoogleTest
# executable registered with CTest test by test.
function(zeta_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zeta_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(_props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "ZETA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND _props LABELS "${ARG_LABELS}")
  endif()
  # Tests that share a process-wide resource of the machine (the port mapper's one
  # registration per program) run one at a time.
  if(ARG_RESOURCE_LOCK)
    list(APPEND _props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()

include(GoogleTest)
