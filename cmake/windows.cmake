# Settings of the Windows build.
