# cmake -P script: install the build tree, then configure, build and run the
# consumer project against the installed package only.
#   BUILD_DIR     the built tree
#   CONSUMER_DIR  the consumer project (tests/install)
#   WORK_DIR      scratch folder, emptied first
#   EXPORTED      the exported target names ("," between them)
#   CXX, BUILD_TYPE, FLAGS  compiler, build type, extra compile/link flags
cmake_minimum_required(VERSION 3.20)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# Installs what the suite's build made; a tree that is only partly built
# fails here, naming the file that is missing.
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f include/splitter/Brkapart.h include/classes/Classes.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "${f} was not installed")
  endif()
endforeach()
file(GLOB_RECURSE config ${prefix}/*/chatwireConfig.cmake)
if(NOT config)
  message(FATAL_ERROR "no chatwireConfig.cmake under ${prefix}")
endif()

run("configuring the consumer" ${CMAKE_COMMAND}
  -S ${CONSUMER_DIR} -B ${WORK_DIR}/build
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_CXX_COMPILER=${CXX}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  "-DCMAKE_CXX_FLAGS=${FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
  "-DCHATWIRE_EXPECTED_TARGETS=${EXPORTED}"
  -DCHATWIRE_EXPECTED_PREFIX=${prefix})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("running the consumer" ${WORK_DIR}/build/consumer)
if(NOT output STREQUAL "[install] [test]\n")
  message(FATAL_ERROR "the consumer printed:\n${output}")
endif()
message(STATUS "installed package builds and runs a program (targets: ${EXPORTED})")
