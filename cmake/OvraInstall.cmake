# What `cmake --install` puts in place, and the .deb that `cpack -G DEB` makes
# of it:
#   lib/        the component, the catalogue library it needs (libovracatalog,
#               which the tool links too) and our stand-ins for the platform's
#               libraries, with versioned SONAMEs (libovramodelmanager.so.0 ->
#               .so.0.x.y)
#   include/ovramodelmanager/   the public headers, nothing private
#   bin/        the ovramodel tool, finding its libraries through $ORIGIN
#   lib/cmake/ovramodelmanager/ the CMake package (imported targets, version)
#   lib/pkgconfig/ovramodelmanager.pc
#   share/man/man1/ovramodel.1, share/bash-completion/completions/ovramodel
#   share/doc/ovramodelmanager/ the embedding guide, the tool's reference and
#               the example hosts (C++ and C)
# Both the CMake package and the .pc file are relocatable: they find the
# prefix from where they lie, so `cmake --install --prefix DIR` works too.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The shared libraries a host process loads: the component, then what it and
# the tool link. Each is installed with its SONAME and a RUNPATH of $ORIGIN,
# so that the component finds the stand-ins beside it.
set(OVRA_INSTALLED_LIBRARIES ovramodelmanager ovra_catalog ovraoleaut pyxlite pyxlite_repository zrt)
foreach(_lib IN LISTS OVRA_INSTALLED_LIBRARIES)
  set_target_properties(${_lib} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
endforeach()
set_target_properties(ovramodel PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS ${OVRA_INSTALLED_LIBRARIES}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ovramodel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The public headers: the two interfaces, the export, and the OLE types and
# functions they use. They include each other by plain name, so they lie flat.
set(_kit ${CMAKE_SOURCE_DIR}/addons/ovradeploy/ovramodelmanager/kit)
set(_oleaut ${CMAKE_SOURCE_DIR}/addons/ovradeploy/oleaut)
set(OVRA_PUBLIC_HEADERS
  ${_kit}/IOvraResourceManager.h
  ${_kit}/IOvraResourceManagerCallback.h
  ${_kit}/OvraKitEntryPoint.h
  ${_oleaut}/ovracom.h
  ${_oleaut}/ovraoleauto.h)
set(OVRA_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/ovramodelmanager)
install(FILES ${OVRA_PUBLIC_HEADERS} DESTINATION ${OVRA_INCLUDE_DIR})

# The CMake package.
set(OVRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ovramodelmanager)
set(OVRA_COMPONENT_FILE
  ${CMAKE_SHARED_LIBRARY_PREFIX}ovramodelmanager${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
set(OVRA_COMPONENT_SONAME
  ${CMAKE_SHARED_LIBRARY_PREFIX}ovramodelmanager${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
set(OVRA_OLEAUT_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}ovraoleaut${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
set(OVRA_OLEAUT_SONAME
  ${CMAKE_SHARED_LIBRARY_PREFIX}ovraoleaut${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
# The catalogue library the component needs (found beside it through its
# RUNPATH, so hosts never link it themselves).
get_target_property(_catalog_name ovra_catalog OUTPUT_NAME)
set(OVRA_CATALOG_FILE
  ${CMAKE_SHARED_LIBRARY_PREFIX}${_catalog_name}${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
set(OVRA_LIBDIR ${CMAKE_INSTALL_LIBDIR})
configure_package_config_file(
  ${CMAKE_SOURCE_DIR}/cmake/ovramodelmanagerConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/ovramodelmanagerConfig.cmake
  INSTALL_DESTINATION ${OVRA_CMAKE_DIR}
  PATH_VARS OVRA_INCLUDE_DIR OVRA_LIBDIR)
# The binary interface is kept within a major version.
write_basic_package_version_file(
  ${CMAKE_BINARY_DIR}/package/ovramodelmanagerConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/package/ovramodelmanagerConfig.cmake
  ${CMAKE_BINARY_DIR}/package/ovramodelmanagerConfigVersion.cmake
  DESTINATION ${OVRA_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH OVRA_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/ovramodelmanager.pc.in
  ${CMAKE_BINARY_DIR}/package/ovramodelmanager.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/ovramodelmanager.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The manual page and the completion script, written by the build.
install(FILES ${OVRAMODEL_MANUAL_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${OVRAMODEL_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

install(FILES
  ${CMAKE_SOURCE_DIR}/docs/embedding.md
  ${CMAKE_SOURCE_DIR}/docs/ovramodel.md
  ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/host ${CMAKE_SOURCE_DIR}/examples/host-c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package: one package with the libraries, headers and tool. Its
# dependencies on Debian's libraries come from dpkg-shlibdeps; our own
# libraries in the package are found in the staging tree.
set(CPACK_PACKAGE_NAME ovramodelmanager)
set(CPACK_PACKAGE_VENDOR "ovramodelmanager developers")
set(CPACK_PACKAGE_CONTACT "ovramodelmanager developers <ovramodelmanager@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Finds and fetches on-device AI model resources for a host application")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
include(CPack)
