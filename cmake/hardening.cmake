# The Release build is the one the package ships, so it is built as Debian
# builds its packages: the flags bookworm's dpkg-buildflags gives with every
# hardening feature on, and the stack clash and control-flow protection that
# later Debian releases add to them where the target has them. Included
# before the targets, so that each of them gets the flags.
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)

  string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE
         "${CMAKE_CXX_FLAGS_RELEASE}")
  # Paths in the debug information (and so in the build ID) are relative
  # to the tree, wherever it and the build directory lie; the compiler
  # takes the last map that matches, so a build directory inside the tree
  # still becomes ".".
  set(wrex_release_options
      -g
      -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
      -ffile-prefix-map=${PROJECT_BINARY_DIR}=.
      -fstack-protector-strong
      -Wformat -Werror=format-security -Wdate-time
      -D_FORTIFY_SOURCE=2)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "wrex_has${flag}" known)
    check_cxx_compiler_flag(${flag} ${known})
    if(${known})
      list(APPEND wrex_release_options ${flag})
    endif()
  endforeach()
  add_compile_options("$<$<CONFIG:Release>:${wrex_release_options}>")
  add_link_options("$<$<CONFIG:Release>:LINKER:-z,relro;LINKER:-z,now>")

  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
