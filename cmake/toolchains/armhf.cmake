# 32-bit ARM with hardware floating point (Debian's armhf, as on small
# boards). See debian-cross.cmake.
set(VELLAMESH_CROSS_TRIPLET arm-linux-gnueabihf)
set(VELLAMESH_CROSS_PROCESSOR arm)
set(VELLAMESH_CROSS_QEMU qemu-arm-static)
# GCC notes where an argument's passing changed in GCC 7.1; everything here
# is built by one later compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
