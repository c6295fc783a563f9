# Shared build settings and the module conventions: a library is every .cpp below
# its folder except *_test.cpp, *_fuzz.cpp and a program's main.cpp; its tests are
# the *_test.cpp files, one GoogleTest program per library, each test case run by
# CTest in its own process (so the process-wide state of one case never leaks into
# another).

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Source paths in log records are relative to the project root.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# ccache with a base directory compiles with paths relative to the build tree; it
# leaves prefix maps out of its hash, so objects it cached without this map keep the
# build-relative paths until they are compiled again (CCACHE_RECACHE=1).
file(RELATIVE_PATH _vantorel_src_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" _vantorel_src_from_build "${_vantorel_src_from_build}")
add_compile_options(-fmacro-prefix-map=${_vantorel_src_from_build}/=)

if(VANTOREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(vantorel_library name dir)
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(_src)
  set(_tests)
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    elseif(NOT f MATCHES "_fuzz\\.cpp$" AND NOT f MATCHES "/main\\.cpp$")
      list(APPEND _src ${f})
    endif()
  endforeach()
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES PREFIX "lib" OUTPUT_NAME ${name})
  set(${name}_TESTS ${_tests} PARENT_SCOPE)
endfunction()

function(vantorel_tests name)
  if(NOT VANTOREL_TESTS OR NOT ARGN)
    return()
  endif()
  set(options)
  set(multi SOURCES LIBS)
  cmake_parse_arguments(T "" "" "${multi}" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
