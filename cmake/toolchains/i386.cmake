# 32-bit x86 (Debian's i386). See debian-cross.cmake. Its programs could
# run on this machine's kernel, but would need the target's loader and
# libraries installed; under the emulator they take them from the sysroot
# like the other targets' programs, and the same checks cover them.
set(VELLAMESH_CROSS_TRIPLET i686-linux-gnu)
set(VELLAMESH_CROSS_MULTIARCH i386-linux-gnu)
set(VELLAMESH_CROSS_PROCESSOR i686)
set(VELLAMESH_CROSS_QEMU qemu-i386-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
