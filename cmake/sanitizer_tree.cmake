# Sanitizer trees: this project configured once more in a build folder of its
# own with a sanitizer's flags and built as one step of this build, in
# parallel with the rest, so that ctest only runs the sanitized binaries.
# The step runs the tree's own build every time (a no-op when nothing
# changed) with KF_SANITIZER_JOBS jobs of its own: by default half the
# processors, so that beside the main build the machine holds about one and
# a half times as many jobs as processors, but at least two, so that a
# two-processor machine stays busy once the main build is done.
include(ExternalProject)

cmake_host_system_information(RESULT kf_logical_cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR kf_default_sanitizer_jobs "(${kf_logical_cores} + 1) / 2")
if(kf_default_sanitizer_jobs LESS 2)
  set(kf_default_sanitizer_jobs 2)
endif()
set(KF_SANITIZER_JOBS ${kf_default_sanitizer_jobs} CACHE STRING
    "Parallel jobs of each sanitizer tree's build")

# kf_sanitizer_tree(NAME FLAGS <compile and link flags> OPT <optimisation>
#                   TARGETS <targets>...)
# Builds TARGETS of the project in ${CMAKE_BINARY_DIR}/NAME with FLAGS, as
# Release at OPT, without benches or sanitizer trees of its own; the build
# step is the target kf_NAME_tree.
function(kf_sanitizer_tree name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FLAGS;OPT" "TARGETS")
  set(dir "${CMAKE_BINARY_DIR}/${name}")
  ExternalProject_Add(kf_${name}_tree
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${dir}"
    PREFIX "${CMAKE_BINARY_DIR}/${name}-step"
    CMAKE_GENERATOR "${CMAKE_GENERATOR}"
    CMAKE_CACHE_ARGS
      "-DCMAKE_C_COMPILER:FILEPATH=${CMAKE_C_COMPILER}"
      "-DCMAKE_CXX_COMPILER:FILEPATH=${CMAKE_CXX_COMPILER}"
      "-DCMAKE_BUILD_TYPE:STRING=Release"
      "-DCMAKE_C_FLAGS_RELEASE:STRING=${arg_OPT}"
      "-DCMAKE_CXX_FLAGS_RELEASE:STRING=${arg_OPT}"
      "-DCMAKE_C_FLAGS:STRING=${arg_FLAGS}"
      "-DCMAKE_CXX_FLAGS:STRING=${arg_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS:STRING=${arg_FLAGS}"
      "-DKF_BUILD_TESTS:BOOL=ON"
      "-DKF_BUILD_BENCH:BOOL=OFF"
      "-DKF_TSAN_TEST:BOOL=OFF"
      "-DKF_ASAN_TESTS:BOOL=OFF"
    BUILD_COMMAND ${CMAKE_COMMAND} --build "${dir}" -j ${KF_SANITIZER_JOBS}
                  --target ${arg_TARGETS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    TEST_COMMAND "")
endfunction()
