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
# varnix.pc names its directories relative to its own place, as CMake's
# exported targets do, so that installing with another prefix than the
# configured one (cmake --install --prefix, a packager's staging tree) still
# gives a consumer working paths.  Directories given as absolute paths stay
# absolute: they do not move with the prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VARNIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VARNIX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  set(VARNIX_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  set(VARNIX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VARNIX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VARNIX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/varnix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/varnix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varnix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Manual pages of the programs that are built, and the documentation.
set(VARNIX_INSTALLED_PROGRAMS smfdump smfcopy smfmake smfinfo smfroll smfrender)
if(VARNIX_BUILD_CONVERTER)
  list(APPEND VARNIX_INSTALLED_PROGRAMS tonquil)
endif()
foreach(program ${VARNIX_INSTALLED_PROGRAMS})
  set(page ${PROJECT_SOURCE_DIR}/docs/man/${program}.1)
  if(TARGET ${program} AND EXISTS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
# The documents keep the places they have in the tree (README.md, docs/,
# examples/), so that the links between them lead to the installed files.
file(GLOB VARNIX_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png
  ${PROJECT_SOURCE_DIR}/docs/*.schema.json)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${VARNIX_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The example programs that the guide and the manual pages refer to, with a
# project that builds them against this installed package.
file(GLOB VARNIX_EXAMPLE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.cpp
     ${PROJECT_SOURCE_DIR}/examples/*.txt)
# The tree's own examples/CMakeLists.txt builds them inside this project; the
# installed one is examples.cmake.  Both must not go to the same place: with
# equal timestamps (a fresh clone) the second copy counts as up to date.
list(FILTER VARNIX_EXAMPLE_FILES EXCLUDE REGEX "/CMakeLists\\.txt$")
install(FILES ${VARNIX_EXAMPLE_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/examples.cmake DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        RENAME CMakeLists.txt)
