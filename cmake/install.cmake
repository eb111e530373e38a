# Install rules: the tool and vellamesh-key, the library with its public headers (the
# include/vellamesh/ folder of the source tree), the CMake package
# (find_package(vellamesh CONFIG) -> vellamesh::core), vellamesh.pc and the
# manual page.
include(CMakePackageConfigHelpers)

set(VELLAMESH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vellamesh)

install(TARGETS vellamesh vellamesh-key RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vellamesh_core EXPORT vellamesh-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILE_SET generated DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT vellamesh-targets NAMESPACE vellamesh:: DESTINATION ${VELLAMESH_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vellamesh-config.cmake.in
                              ${PROJECT_BINARY_DIR}/vellamesh-config.cmake
                              INSTALL_DESTINATION ${VELLAMESH_CMAKE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vellamesh-config-version.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vellamesh-config.cmake
              ${PROJECT_BINARY_DIR}/vellamesh-config-version.cmake
        DESTINATION ${VELLAMESH_CMAKE_DIR})

# vellamesh.pc names its folders relative to where it lies, so the tree
# works wherever `cmake --install --prefix` puts it.
set(VELLAMESH_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VELLAMESH_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VELLAMESH_PC_TO_PREFIX "${VELLAMESH_PC_TO_PREFIX}")
set(VELLAMESH_PC_PREFIX "\${pcfiledir}/${VELLAMESH_PC_TO_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(VELLAMESH_PC_${kind} ${CMAKE_INSTALL_${kind}})
  else()
    set(VELLAMESH_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vellamesh.pc.in ${PROJECT_BINARY_DIR}/vellamesh.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vellamesh.pc DESTINATION ${VELLAMESH_PC_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/man/vellamesh.1 ${PROJECT_SOURCE_DIR}/man/vellamesh-key.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
