# Read by cpack before it builds a package. A package carries the time of
# the commit it was built from, not the time it was built, so that two
# builds of one commit give the same bytes; a SOURCE_DATE_EPOCH already in
# the environment is kept.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_WREX_GIT)
  execute_process(
    COMMAND "${CPACK_WREX_GIT}" -C "${CPACK_WREX_SOURCE_DIR}" log -1
            --format=%ct
    OUTPUT_VARIABLE wrex_commit_time
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE wrex_git_status
    ERROR_QUIET)
  if(wrex_git_status EQUAL 0 AND wrex_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${wrex_commit_time}")
  endif()
endif()
