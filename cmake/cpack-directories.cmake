# Run by cpack once the package's files are staged: the directories it made
# for them took the umask of whoever ran it, and a package's are 0755 on
# every build.
file(GLOB_RECURSE wrex_staged LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(path IN LISTS wrex_staged)
  if(IS_DIRECTORY "${path}")
    file(CHMOD "${path}" PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
