# Settings of the Windows build, native or cross; included after the targets
# exist, so everything here is set on them.
set(wrex_windows_targets
    wrex wrex_platform wrex_run wrex_setup wrex_measure wrex_transfer)

# winsock2.h before windows.h, and no winsock.h or min/max macros from the
# latter.
target_compile_definitions(wrex_platform_api INTERFACE
  WIN32_LEAN_AND_MEAN NOMINMAX)

if(MSVC)
  # inet_addr and gethostbyname are the Windows Sockets 1.1 calls the tool
  # is built on; the C library's plain functions are used on purpose.
  target_compile_definitions(wrex_platform_api INTERFACE
    _WINSOCK_DEPRECATED_NO_WARNINGS _CRT_SECURE_NO_WARNINGS)
  # The C and C++ runtimes linked in: wrex.exe runs without their DLLs.
  set_property(TARGET ${wrex_windows_targets} PROPERTY
    MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
else()
  # MinGW: libgcc, libstdc++ and winpthread linked in; only system DLLs
  # (kernel32, ws2_32, msvcrt) are needed at run time.
  target_link_options(wrex PRIVATE -static)
endif()
