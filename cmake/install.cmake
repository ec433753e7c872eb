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
