# Installation layout and the Debian package.
include(GNUInstallDirs)

set(wrex_man_page ${PROJECT_SOURCE_DIR}/man/wrex.1)

if(NOT WIN32)
  # A plain install keeps the page as written; the package carries it
  # gzipped, where Debian's man looks for it. The gzipped copy belongs to a
  # component of its own that only the package asks for.
  install(FILES ${wrex_man_page}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT man)

  find_program(WREX_GZIP gzip)
  if(WREX_GZIP)
    set(wrex_man_gz ${PROJECT_BINARY_DIR}/wrex.1.gz)
    # -n leaves the name and time out of the header: the same page gives
    # the same bytes.
    add_custom_command(OUTPUT ${wrex_man_gz}
      COMMAND ${WREX_GZIP} -9 -n -c ${wrex_man_page} > ${wrex_man_gz}
      DEPENDS ${wrex_man_page}
      COMMENT "Compressing the manual page"
      VERBATIM)
    add_custom_target(wrex_man_gz ALL DEPENDS ${wrex_man_gz})
    install(FILES ${wrex_man_gz}
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT package_man
            EXCLUDE_FROM_ALL)

    # Debian's copyright file and changelog, which only the package
    # carries; a plain install keeps the licence as it is.
    set(wrex_changelog_gz ${PROJECT_BINARY_DIR}/changelog.gz)
    add_custom_command(OUTPUT ${wrex_changelog_gz}
      COMMAND ${WREX_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
              > ${wrex_changelog_gz}
      DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
      COMMENT "Compressing the changelog"
      VERBATIM)
    add_custom_target(wrex_changelog_gz ALL DEPENDS ${wrex_changelog_gz})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
                  ${wrex_changelog_gz}
            DESTINATION ${CMAKE_INSTALL_DOCDIR}
            COMPONENT package_doc
            EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT doc)
endif()

if(NOT WIN32 AND CMAKE_STRIP)
  # A stripped install leaves the program as dh_strip does: the symbols go,
  # and so do the compiler's .comment and the .note section.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(
        COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/wrex\"
        RESULT_VARIABLE wrex_strip_status)
      if(NOT wrex_strip_status EQUAL 0)
        message(FATAL_ERROR \"strip of wrex failed: \${wrex_strip_status}\")
      endif()
    endif()")
endif()

set(CPACK_PACKAGE_NAME wrex)
set(CPACK_PACKAGE_VENDOR "wrex maintainers")
set(CPACK_PACKAGE_CONTACT "wrex maintainers <wrex@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "measure the throughput of the network path between two hosts")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY wrex)
set(CPACK_STRIP_FILES ON)
if(NOT WIN32)
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "wrex is started twice, as a receiver on one host and as a transmitter
on the other. The transmitter writes a number of buffers of a printable
pattern over TCP, or over UDP between marker datagrams, and both sides
report the bytes moved, the real and CPU time, the rate and the socket
calls made.")
# The libraries the binary really links, as dpkg-shlibdeps finds them;
# without that tool, the C and C++ runtimes and libcrypto by name.
find_program(WREX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(WREX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libssl3")
endif()

# One package from the program, the gzipped page, the copyright file and
# the changelog; the plain page and the licence stay out of it.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified package_man package_doc)

# Fixed file times, from the commit: see cpack-project.cmake.
find_program(WREX_GIT git)
set(CPACK_WREX_GIT "${WREX_GIT}")
set(CPACK_WREX_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-project.cmake)

# Directories an install makes are 0755 whatever the build's umask; those
# cpack makes for the package are set right once it has staged the files.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack-directories.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack-members.cmake)

include(CPack)
