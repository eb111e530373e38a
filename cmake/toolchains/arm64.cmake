# 64-bit ARM, little-endian (Debian's arm64, as on current boards and
# servers). See debian-cross.cmake.
set(VELLAMESH_CROSS_TRIPLET aarch64-linux-gnu)
set(VELLAMESH_CROSS_PROCESSOR aarch64)
set(VELLAMESH_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
