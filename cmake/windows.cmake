# Settings of the Windows build, native or cross; included after the targets
# exist, so everything here is set on them.
set(wrex_windows_targets
    wrex wrex_platform wrex_settings wrex_measure wrex_report wrex_cli
    wrex_setup wrex_transfer wrex_run)

# Only the platform layer includes the system's headers: winsock2.h before
# windows.h, and no winsock.h or min/max macros from the latter.
target_compile_definitions(wrex_platform PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)

if(MSVC)
  # gethostbyname (the IPv4 look-up) is kept on purpose, as are the C
  # library's plain functions.
  target_compile_definitions(wrex_platform PRIVATE
    _WINSOCK_DEPRECATED_NO_WARNINGS)
  target_compile_definitions(wrex_platform_api INTERFACE
    _CRT_SECURE_NO_WARNINGS)
  # The C and C++ runtimes linked in: wrex.exe runs without their DLLs.
  set_property(TARGET ${wrex_windows_targets} PROPERTY
    MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
else()
  # MinGW: libgcc, libstdc++ and winpthread linked in; only system DLLs
  # (kernel32, ws2_32, msvcrt) are needed at run time.
  target_link_options(wrex PRIVATE -static)
endif()

# The layer's own check, run under wine by tests/windows/test_exe_platform.py
# (the unit tests need GoogleTest, which a cross build lacks).
add_executable(wrex_platform_check
  ${PROJECT_SOURCE_DIR}/tests/windows/platform_check.cpp)
target_link_libraries(wrex_platform_check PRIVATE wrex_platform)
if(MSVC)
  set_property(TARGET wrex_platform_check PROPERTY
    MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
else()
  target_link_options(wrex_platform_check PRIVATE -static)
endif()

# A console Ctrl-C for tests/windows/test_exe_interrupts.py.
add_executable(console_ctrl_c
  ${PROJECT_SOURCE_DIR}/tests/windows/console_ctrl_c.cpp)
if(NOT MSVC)
  target_link_options(console_ctrl_c PRIVATE -static)
endif()
