# Installs the build into PREFIX, then builds the consumer project with
# find_package(taz) and a program with pkg-config, and runs both on a small
# archive made with tar. EXTRA_FLAGS carries the sanitizer flags of the build
# under test, which a program linked to its libraries needs as well.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/data)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

file(WRITE ${WORK}/data/hello.txt "hello\n")
run(tar -C ${WORK}/data --format=ustar -cf ${WORK}/hello.tar hello.txt)

run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/consumer)
run(${WORK}/consumer/consumer ${WORK}/hello.tar)
if(NOT run_output STREQUAL "POSIX Tar\nhello.txt\n")
  message(FATAL_ERROR "find_package consumer printed:\n${run_output}")
endif()

find_program(PKG_CONFIG pkg-config REQUIRED)
find_program(CXX NAMES c++ g++ clang++ REQUIRED)
file(GLOB_RECURSE pc_files ${PREFIX}/*/taz.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${PKG_CONFIG} --cflags --libs taz)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${PKG_CONFIG} --variable=filter taz)
string(STRIP "${run_output}" filter)
if(NOT EXISTS ${filter})
  message(FATAL_ERROR "pkg-config names the filter ${filter}, which is not installed")
endif()
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run(${CXX} ${extra} -DTAZ_FILTER_PATH="${filter}" ${CONSUMER}/consumer.cpp -o ${WORK}/pc_consumer ${flags})
run(${WORK}/pc_consumer ${WORK}/hello.tar)
if(NOT run_output STREQUAL "POSIX Tar\nhello.txt\n")
  message(FATAL_ERROR "pkg-config consumer printed:\n${run_output}")
endif()

# The installed tool finds the installed filter by itself.
run(${PREFIX}/bin/taz list ${WORK}/hello.tar)
if(NOT run_output MATCHES "hello.txt\n$")
  message(FATAL_ERROR "installed taz printed:\n${run_output}")
endif()
