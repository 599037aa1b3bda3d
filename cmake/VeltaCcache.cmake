# Use ccache when present. Precompiled headers need the sloppiness below,
# or ccache refuses to cache any unit that uses one.
find_program(VELTA_CCACHE ccache)
if(VELTA_CCACHE)
  set(_launcher ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" "CCACHE_NOHASHDIR=1" ${VELTA_CCACHE})
  # Debug information names sources relative to the checkout, so one cache
  # serves every clone and worktree of it (ccache then leaves the build folder
  # out of its keys).
  add_compile_options("-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.")
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

# With VELTA_CPU_LOG set, every compile appends its CPU seconds and output to
# that file (scripts/build-stats reports them).
set(VELTA_CPU_LOG "" CACHE FILEPATH "File that collects the CPU seconds of every compile")
if(VELTA_CPU_LOG)
  set(_cpu ${CMAKE_SOURCE_DIR}/scripts/cpu-time-launcher ${VELTA_CPU_LOG})
  if(VELTA_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${_cpu} ${_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_cpu} ${_launcher})
  else()
    set(CMAKE_C_COMPILER_LAUNCHER ${_cpu})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_cpu})
  endif()
endif()
