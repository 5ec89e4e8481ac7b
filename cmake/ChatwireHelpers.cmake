# Shared build settings of every chatwire target.

add_library(chatwire_warnings INTERFACE)
target_compile_options(chatwire_warnings INTERFACE -Wall -Wextra -Werror)
if(CHATWIRE_SANITIZE)
  target_compile_options(chatwire_warnings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(chatwire_warnings INTERFACE -fsanitize=address,undefined)
endif()

# cw_library(NAME <target> EXPORT <exported name> [SHARED] SOURCES ... DEPS ...)
# A library of the project: headers in <dir>/include, installed and exported
# as chatwire::<exported name>.
function(cw_library)
  cmake_parse_arguments(A "SHARED" "NAME;EXPORT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SHARED)
    add_library(${A_NAME} SHARED ${A_SOURCES})
  else()
    add_library(${A_NAME} ${A_SOURCES})
  endif()
  add_library(chatwire::${A_EXPORT} ALIAS ${A_NAME})
  set_target_properties(${A_NAME} PROPERTIES EXPORT_NAME ${A_EXPORT} OUTPUT_NAME chatwire_${A_EXPORT})
  target_include_directories(${A_NAME} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} $<BUILD_INTERFACE:chatwire_warnings>)
  install(TARGETS ${A_NAME} EXPORT chatwireTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # The install test checks that every exported target reaches the package.
  set_property(GLOBAL APPEND PROPERTY CHATWIRE_EXPORTED_NAMES ${A_EXPORT})
endfunction()

# cw_test(<name> SOURCES ... DEPS ... [TIMEOUT s] [LABELS ...])
# One GoogleTest program registered with CTest as a single test. GoogleTest's
# main() is linked in; a program that defines its own main() keeps it (the
# library's main is only taken from the archive when none is there).
function(cw_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT CHATWIRE_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} cw_testsupport GTest::gtest GTest::gmock GTest::gtest_main chatwire_warnings)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()
