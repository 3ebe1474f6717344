# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DARCHIVE=...
#       -DC_COMPILER=... -DGENERATOR=... -DEXTRA_FLAGS=... -P package_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_consumer_output program)
  run(${program} ${ARCHIVE})
  if(NOT run_output STREQUAL "qvdec 1.0.0: 6 entries\nEverything is Ok\n")
    message(FATAL_ERROR "${program} printed:\n${run_output}")
  endif()
endfunction()

separate_arguments(extra_flags UNIX_COMMAND "${EXTRA_FLAGS}")
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB_RECURSE pc_files ${prefix}/*/qvdec.pc)
file(GLOB_RECURSE config_files ${prefix}/*/QvDecConfig.cmake)
foreach(installed bin/qvdec bin/unqv include/qvdec/qvdec.h share/man/man1/qvdec.1
    share/man/man1/unqv.1 share/man/man3/qvdec.3)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
if(NOT pc_files OR NOT config_files)
  message(FATAL_ERROR "qvdec.pc or QvDecConfig.cmake not installed")
endif()

# Through find_package.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
  "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
expect_consumer_output(${WORK_DIR}/cmake-build/consumer)

# Through pkg-config.
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --cflags --libs qvdec)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${C_COMPILER} ${extra_flags} ${CONSUMER_DIR}/consumer.c ${pc_flags}
  -Wl,-rpath,${pc_dir}/.. -o ${WORK_DIR}/consumer-pkg-config)
expect_consumer_output(${WORK_DIR}/consumer-pkg-config)
