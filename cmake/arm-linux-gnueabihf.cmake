# Cross-builds for 32-bit ARMv7 hard-float with Debian's arm-linux-gnueabihf tool chain, against
# the :armhf packages that multi-arch installs beside the build machine's own.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Selects /usr/lib/arm-linux-gnueabihf (libraries and their CMake packages) wherever CMake would
# otherwise search the build machine's library directory.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(KORVANE_TARGET_LIBDIR /usr/lib/arm-linux-gnueabihf)

# Only the target's libraries and packages, never the build machine's; headers under /usr/include
# are shared by every architecture. Programs (the compilers' helpers, pkg-config) are the build
# machine's.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

set(ENV{PKG_CONFIG_LIBDIR} "${KORVANE_TARGET_LIBDIR}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The tests and the executable's own checks run under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
