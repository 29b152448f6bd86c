# Cross-build for 64-bit Arm Linux with Debian's cross compilers and the arm64 packages installed
# through multiarch (dpkg --add-architecture arm64): headers in /usr/include, libraries in
# /usr/lib/aarch64-linux-gnu. scripts/aarch64.sh uses it and runs the tests under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps the arm64 libraries beside the host's, not in a sysroot: search the host's
# folders (CMAKE_LIBRARY_ARCHITECTURE picks the aarch64-linux-gnu ones), programs from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must read the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
