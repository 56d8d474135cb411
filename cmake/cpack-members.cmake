# Run by cpack once the package is written. The modes of the members of
# its ar archive come from cpack's temporary files, and so from the umask
# of whoever ran it; they are made 0644, as dpkg-deb writes them, so that
# every build gives the same bytes. A member's header is 60 bytes: name 16,
# time 12, owner 6, group 6, mode 8, size 10, end 2; its data follows,
# padded to an even length.
set(wrex_mode_file "${CPACK_TEMPORARY_DIRECTORY}/member-mode")
file(WRITE "${wrex_mode_file}" "100644  ")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${deb}" deb_size)
  set(header 8)
  while(header LESS deb_size)
    math(EXPR mode_at "${header} + 40")
    math(EXPR size_at "${header} + 48")
    file(READ "${deb}" member_size OFFSET ${size_at} LIMIT 10)
    string(STRIP "${member_size}" member_size)
    execute_process(
      COMMAND dd "of=${deb}" bs=1 seek=${mode_at} conv=notrunc status=none
      INPUT_FILE "${wrex_mode_file}"
      RESULT_VARIABLE dd_status)
    if(NOT dd_status EQUAL 0)
      message(FATAL_ERROR "cannot set the member modes of ${deb}")
    endif()
    math(EXPR header "${header} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
