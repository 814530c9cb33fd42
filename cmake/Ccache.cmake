# ccache with a base directory at the source root, so that a fresh clone in another folder hits
# the cache that an earlier build warmed.
find_program(QV_CCACHE ccache)
if(QV_CCACHE)
  set(qv_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${QV_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${qv_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${qv_launcher})
endif()
