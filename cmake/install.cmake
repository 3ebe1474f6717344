# Installation of the public library, its header, its CMake package and
# pkg-config file, unqv and the man pages; and the Debian package.
include(CMakePackageConfigHelpers)

install(TARGETS qvdec_library EXPORT QvDecTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/qvdec/qvdec.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvdec)
install(TARGETS unqv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/unqv.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES doc/qvdec.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

set(qv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/QvDec)
install(EXPORT QvDecTargets NAMESPACE QvDec:: DESTINATION ${qv_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QvDecConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QvDecConfig.cmake INSTALL_DESTINATION ${qv_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QvDecConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QvDecConfig.cmake ${PROJECT_BINARY_DIR}/QvDecConfigVersion.cmake
  DESTINATION ${qv_cmake_dir})

# The .pc file finds its prefix from its own place, so it stays right under
# any --prefix or DESTDIR.
set(qv_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH qv_pc_to_prefix /root/${qv_pc_dir} /root)
string(REGEX REPLACE "/$" "" qv_pc_to_prefix "${qv_pc_to_prefix}")
if(BUILD_SHARED_LIBS)
  set(QV_PC_LIBS "-lqvdec")
  set(QV_PC_LIBS_PRIVATE "-lstdc++")
else()
  # A static library written in C++ needs the C++ runtime at the final link.
  set(QV_PC_LIBS "-lqvdec -lstdc++")
  set(QV_PC_LIBS_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qvdec.pc.in ${PROJECT_BINARY_DIR}/qvdec.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qvdec.pc DESTINATION ${qv_pc_dir})

set(CPACK_PACKAGE_NAME qvdec)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lists, tests and extracts Qv archives; C library")
set(CPACK_PACKAGE_CONTACT "QvDec maintainers <qvdec@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
include(CPack)
