# Cross build for the board's 32-bit ARM (Debian's g++-arm-linux-gnueabihf).
# The unit tests built here run under qemu-arm, on the armhf run-time
# libraries installed beside the host's (multiarch, tests/deps.sh): the same
# packages a board runs, and the ones dpkg-shlibdeps reads for the package.
# (The cross toolchain's own copy, /usr/arm-linux-gnueabihf, is for linking
# only: its ld.so would read the host's library cache, which names the
# multiarch libraries of another build of the C library.)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
