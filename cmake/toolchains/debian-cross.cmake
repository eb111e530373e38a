# The common part of the cross toolchains beside it: Debian's cross
# compiler for VELLAMESH_CROSS_TRIPLET, the target's libraries in a sysroot
# (VELLAMESH_SYSROOT, given with -D or in the environment; scripts/cross-test
# makes one), and qemu-user as the emulator that runs the tests. The
# emulator gets the sysroot as its prefix, so no binfmt_misc is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VELLAMESH_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${VELLAMESH_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELLAMESH_CROSS_TRIPLET}-g++)

if(NOT VELLAMESH_SYSROOT)
  set(VELLAMESH_SYSROOT "$ENV{VELLAMESH_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${VELLAMESH_SYSROOT}")
  message(FATAL_ERROR "VELLAMESH_SYSROOT must name the target's sysroot "
                      "(scripts/cross-test makes one), not \"${VELLAMESH_SYSROOT}\"")
endif()
# try_compile projects read this file again without the cache.
set(ENV{VELLAMESH_SYSROOT} "${VELLAMESH_SYSROOT}")
set(CMAKE_SYSROOT "${VELLAMESH_SYSROOT}")

# Programs of this machine; libraries, headers and packages of the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VELLAMESH_SYSROOT}")
# Debian names the folder of the target's libraries by its multiarch tuple:
# the compiler's triplet, but i386-linux-gnu for i386's i686-linux-gnu.
if(NOT VELLAMESH_CROSS_MULTIARCH)
  set(VELLAMESH_CROSS_MULTIARCH ${VELLAMESH_CROSS_TRIPLET})
endif()
set(pkg_config_libdir "${VELLAMESH_SYSROOT}/usr/lib/${VELLAMESH_CROSS_MULTIARCH}/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_libdir}:${VELLAMESH_SYSROOT}/usr/share/pkgconfig")

# By its full path: the test support executes it directly.
find_program(VELLAMESH_CROSS_QEMU_PATH ${VELLAMESH_CROSS_QEMU} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELLAMESH_CROSS_QEMU_PATH} -L ${VELLAMESH_SYSROOT})
