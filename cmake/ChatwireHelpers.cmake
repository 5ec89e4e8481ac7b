# Shared build settings of every chatwire target.

add_library(chatwire_warnings INTERFACE)
target_compile_options(chatwire_warnings INTERFACE -Wall -Wextra $<$<BOOL:${CHATWIRE_WERROR}>:-Werror>)
if(CHATWIRE_SANITIZE)
  target_compile_options(chatwire_warnings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(chatwire_warnings INTERFACE -fsanitize=address,undefined)
endif()

# Where the build puts the libraries: one folder, as in the installed tree,
# so that programs and libraries find each other in the build tree through
# the same $ORIGIN-relative search path as when installed.
set(CW_BUILD_LIBDIR ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})

# cw_runpath(<target> <install destination>)
# The library search path of a target that is installed: $ORIGIN-relative
# entries only (to the library folder from where the file sits in the build
# tree and from where it is installed), used in the build tree as well.
# CMake's own build-tree path for an installed target would end in an empty
# entry (room it keeps for rewriting at install time), and an empty entry
# means the current directory.
function(cw_runpath target destination)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    get_target_property(built_in ${target} RUNTIME_OUTPUT_DIRECTORY)
  else()
    get_target_property(built_in ${target} LIBRARY_OUTPUT_DIRECTORY)
  endif()
  if(NOT built_in)
    get_target_property(built_in ${target} BINARY_DIR)
  endif()
  if(NOT IS_ABSOLUTE "${destination}")
    set(destination ${CMAKE_INSTALL_PREFIX}/${destination})
  endif()
  set(entries)
  foreach(pair "${built_in}|${CW_BUILD_LIBDIR}" "${destination}|${CMAKE_INSTALL_FULL_LIBDIR}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    file(RELATIVE_PATH rel ${from} ${to})
    string(REGEX REPLACE "/$" "" rel "${rel}")
    if(rel STREQUAL "")
      list(APPEND entries "$ORIGIN")
    else()
      list(APPEND entries "$ORIGIN/${rel}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES entries)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${entries}")
endfunction()

# cw_program(<target>): an installed program (package "tools").
function(cw_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  cw_runpath(${target} ${CMAKE_INSTALL_BINDIR})
endfunction()

# cw_plugin(<target> DESTINATION <dir>): an installed loadable library
# (package "tools"), with its development link name.
function(cw_plugin target)
  cmake_parse_arguments(A "" "DESTINATION" "" ${ARGN})
  install(TARGETS ${target} LIBRARY DESTINATION ${A_DESTINATION} COMPONENT tools NAMELINK_COMPONENT tools)
  cw_runpath(${target} ${A_DESTINATION})
endfunction()

# cw_library(NAME <target> EXPORT <exported name> SOURCES ... DEPS ... PRIVATE_DEPS ...)
# A library of the project: headers in <dir>/include, installed and exported
# as chatwire::<exported name>. Shared (libchatwire_<name>.so.<major>) unless
# BUILD_SHARED_LIBS is OFF; the old SHARED keyword is accepted and ignored.
# Consumers get the C++20 requirement with the target. A header-only
# private dependency (an interface target that links nothing) stays out of
# the exported link interface, so that consumers need not find it.
function(cw_library)
  cmake_parse_arguments(A "SHARED" "NAME;EXPORT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${A_NAME} ${A_SOURCES})
  add_library(chatwire::${A_EXPORT} ALIAS ${A_NAME})
  set_target_properties(${A_NAME} PROPERTIES EXPORT_NAME ${A_EXPORT} OUTPUT_NAME chatwire_${A_EXPORT}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LIBRARY_OUTPUT_DIRECTORY ${CW_BUILD_LIBDIR} ARCHIVE_OUTPUT_DIRECTORY ${CW_BUILD_LIBDIR})
  cw_runpath(${A_NAME} ${CMAKE_INSTALL_LIBDIR})
  target_compile_features(${A_NAME} PUBLIC cxx_std_20)
  target_include_directories(${A_NAME} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set(private_deps)
  foreach(dep IN LISTS A_PRIVATE_DEPS)
    set(header_only OFF)
    if(TARGET ${dep})
      get_target_property(type ${dep} TYPE)
      get_target_property(links ${dep} INTERFACE_LINK_LIBRARIES)
      get_target_property(link_options ${dep} INTERFACE_LINK_OPTIONS)
      if(type STREQUAL "INTERFACE_LIBRARY" AND NOT links AND NOT link_options)
        set(header_only ON)
      endif()
    endif()
    if(header_only)
      list(APPEND private_deps $<BUILD_INTERFACE:${dep}>)
    else()
      list(APPEND private_deps ${dep})
    endif()
  endforeach()
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${private_deps} $<BUILD_INTERFACE:chatwire_warnings>)
  install(TARGETS ${A_NAME} EXPORT chatwireTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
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
