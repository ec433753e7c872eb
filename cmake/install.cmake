include(CMakePackageConfigHelpers)

install(TARGETS varnix EXPORT varnixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VARNIX_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnix)
install(EXPORT varnixTargets NAMESPACE varnix::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnix)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/varnixConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/varnixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnix)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/varnixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varnixConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/varnixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/varnix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/varnix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varnix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Manual pages of the programs that are built, and the documentation.
foreach(program tonquil smfdump smfcopy smfmake smfinfo smfroll)
  set(page ${PROJECT_SOURCE_DIR}/docs/man/${program}.1)
  if(TARGET ${program} AND EXISTS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
file(GLOB VARNIX_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${VARNIX_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
