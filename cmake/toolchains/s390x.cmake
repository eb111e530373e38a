# 64-bit big-endian IBM Z (Debian's s390x). See debian-cross.cmake.
set(VELLAMESH_CROSS_TRIPLET s390x-linux-gnu)
set(VELLAMESH_CROSS_PROCESSOR s390x)
set(VELLAMESH_CROSS_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
