# Shared build settings and the module conventions: a library is every .cpp below
# its folder except *_test.cpp, *_fuzz.cpp and a program's main.cpp; its tests are
# the *_test.cpp files, one GoogleTest program per library, each test case run by
# CTest in its own process (so the process-wide state of one case never leaks into
# another).

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Source paths in log records are relative to the project root.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# ccache with a base directory hands the compiler source paths relative to the build
# directory ("../../src/..."): those lose the same prefix.
file(RELATIVE_PATH _source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" _source_from_build "${_source_from_build}")
if(_source_from_build)
  add_compile_options(-fmacro-prefix-map=${_source_from_build}/=)
endif()

if(VANTOREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
else()
  # A section per function: the service's link places the code an idle service has
  # run side by side (cmake/service.order, src/CMakeLists.txt).
  add_compile_options(-ffunction-sections)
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
  vantorel_loads_modules(${name})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# Takes the sources of `target` whose paths match `regex` out of it, into `out`.
function(vantorel_take_sources target regex out)
  get_target_property(_src ${target} SOURCES)
  set(_taken ${_src})
  list(FILTER _taken INCLUDE REGEX "${regex}")
  list(FILTER _src EXCLUDE REGEX "${regex}")
  set_target_properties(${target} PROPERTIES SOURCES "${_src}")
  set(${out} ${_taken} PARENT_SCOPE)
endfunction()

# Modules (libs/port/module): a large shared library the daemon rarely needs is called
# from a shared object loaded on first use from the directory of the running executable. The modules
# are built into the bundle, beside the service; every other program that may load
# them (tests, the developers' driver, benchmarks) gets links to them beside itself.
# A module resolves what it needs of the program in the program itself, so the
# programs that load modules export those symbols (cmake/module_exports.list; only
# those: a full export table would cost the daemon memory at every start).
set(VANTOREL_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Vantorel.app CACHE INTERNAL "")
set(VANTOREL_MODULE_DIR ${VANTOREL_BUNDLE_DIR}/Contents/MacOS)
set(VANTOREL_MODULES x11 unicode)

# Module NAME (libvantorel_NAME.so, target vantorel_NAME_module) from SOURCES.
function(vantorel_module name)
  add_library(vantorel_${name}_module MODULE ${ARGN})
  set_target_properties(vantorel_${name}_module PROPERTIES PREFIX "lib" OUTPUT_NAME vantorel_${name}
                        LIBRARY_OUTPUT_DIRECTORY ${VANTOREL_MODULE_DIR})
  target_include_directories(vantorel_${name}_module PRIVATE ${CMAKE_SOURCE_DIR})
  # Only the libraries a module calls stay its dependencies.
  target_link_options(vantorel_${name}_module PRIVATE -Wl,--as-needed)
endfunction()

# A program that may load the modules (`dir`: where it is built, by default the
# current binary directory).
function(vantorel_loads_modules target)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR})
  if(ARGC GREATER 1)
    set(_dir ${ARGV1})
  endif()
  target_link_options(${target} PRIVATE -Wl,--dynamic-list=${CMAKE_SOURCE_DIR}/cmake/module_exports.list)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/module_exports.list)
  foreach(m IN LISTS VANTOREL_MODULES)
    add_dependencies(${target} vantorel_${m}_module)
    if(NOT _dir STREQUAL VANTOREL_MODULE_DIR)
      file(MAKE_DIRECTORY ${_dir})
      file(CREATE_LINK ${VANTOREL_MODULE_DIR}/libvantorel_${m}.so ${_dir}/libvantorel_${m}.so SYMBOLIC)
    endif()
  endforeach()
endfunction()
