# Install rules, the CMake package, the pkg-config file and the Debian package.
#   <prefix>/include/vornet/...          the public headers
#   <prefix>/<libdir>/libvornet.a|.so    the library
#   <prefix>/<libdir>/cmake/vornet/      find_package(vornet 6.14 CONFIG) -> vornet::vornet
#   <prefix>/<libdir>/pkgconfig/vornet.pc
#   <prefix>/bin/vornet-chat             starts the chat server (component "chat")
include(CMakePackageConfigHelpers)

set(VN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vornet)

install(TARGETS vornet EXPORT vornetTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
foreach(header ${VN_PUBLIC_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/lib/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vornet/${dir} COMPONENT library)
endforeach()

install(EXPORT vornetTargets NAMESPACE vornet:: DESTINATION ${VN_CMAKE_DIR} COMPONENT library)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vornetConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vornetConfig.cmake INSTALL_DESTINATION ${VN_CMAKE_DIR})
# 6.14 accepts 6.14.x only: the records of the interface may change in any minor version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vornetConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vornetConfig.cmake ${PROJECT_BINARY_DIR}/vornetConfigVersion.cmake
        DESTINATION ${VN_CMAKE_DIR} COMPONENT library)

# The pkg-config file finds the prefix from its own place, so an installed tree can move.
file(RELATIVE_PATH VN_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VN_PC_TO_PREFIX "${VN_PC_TO_PREFIX}")
# With TLS, the library needs OpenSSL's: always when it is static, and for static linking only
# when it is shared.
set(VN_PC_REQUIRES "")
if(VN_TLS_ENABLED)
  if(BUILD_SHARED_LIBS)
    set(VN_PC_REQUIRES "Requires.private: libssl >= 3.0, libcrypto >= 3.0")
  else()
    set(VN_PC_REQUIRES "Requires: libssl >= 3.0, libcrypto >= 3.0")
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vornet.pc.in ${PROJECT_BINARY_DIR}/vornet.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vornet.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT library)

# The chat server serves "web" from its working directory: the program and its page go to a
# folder of their own, and vornet-chat starts the program there.
if(TARGET chat)
  install(TARGETS chat RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vornet COMPONENT chat)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/web DESTINATION ${CMAKE_INSTALL_DATADIR}/vornet
          COMPONENT chat)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vornet-chat.in ${PROJECT_BINARY_DIR}/vornet-chat @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/vornet-chat DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT chat)
endif()

# `cpack -G DEB` in the build folder: one package with the library and the chat server.
set(CPACK_PACKAGE_NAME vornet)
set(CPACK_PACKAGE_VENDOR "Vornet developers")
set(CPACK_PACKAGE_CONTACT "Vornet developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Embeddable event-driven networking library (C++) and its browser chat server")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs linking the static library with TLS need OpenSSL's development files.
if(VN_TLS_ENABLED AND NOT BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl-dev (>= 3.0)")
endif()
include(CPack)
