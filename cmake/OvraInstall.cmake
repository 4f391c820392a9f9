# What `cmake --install` puts in place, in three parts that are also the
# three Debian packages `cpack -G DEB` makes:
#   Runtime (libovramodelmanager0)
#     LIBDIR/libovramodelmanager.so.0, LIBDIR/libovraoleaut.so.0: what a host
#               loads or links, with versioned SONAMEs and no development links
#     LIBDIR/ovramodelmanager/: the libraries only the component and the tool
#               use (the catalogue and our stand-ins for the platform's
#               libraries), found through the RUNPATH, never by a host
#   Development (libovramodelmanager-dev)
#     include/ovramodelmanager/ the public headers, nothing private
#     LIBDIR/libovramodelmanager.so, LIBDIR/libovraoleaut.so
#     LIBDIR/cmake/ovramodelmanager/ the CMake package (imported targets, version)
#     LIBDIR/pkgconfig/ovramodelmanager.pc
#     the embedding guide and the example hosts (C++ and C)
#   Tool (ovramodel)
#     bin/ovramodel, its manual page (compressed) and bash completion, the
#     tool's reference
# LIBDIR is GNUInstallDirs': lib/<multiarch> when the prefix is /usr on Debian,
# else lib. Both the CMake package and the .pc file are relocatable: they
# find the prefix from where they lie, so `cmake --install --prefix DIR`
# works too. `cmake --build BUILD --target uninstall` takes it out again.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OVRA_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/ovramodelmanager)
set(OVRA_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/ovramodelmanager)
# Installed for /usr, the tree is laid out as the Debian packages hold it:
# each package's documents in its own folder, with its copyright and changelog.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(OVRA_PACKAGE_LAYOUT ON)
else()
  set(OVRA_PACKAGE_LAYOUT OFF)
endif()
set(OVRA_RUNTIME_PACKAGE libovramodelmanager${PROJECT_VERSION_MAJOR})
set(OVRA_DEV_PACKAGE libovramodelmanager-dev)
set(OVRA_TOOL_PACKAGE ovramodel)

# What a host loads or links, and what only the component and the tool use.
set(OVRA_PUBLIC_LIBRARIES ovramodelmanager ovraoleaut)
set(OVRA_PRIVATE_LIBRARIES ovra_catalog pyxlite pyxlite_repository zrt)
foreach(_lib IN LISTS OVRA_PUBLIC_LIBRARIES OVRA_PRIVATE_LIBRARIES)
  set_target_properties(${_lib} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()
set_target_properties(${OVRA_PUBLIC_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN/ovramodelmanager:$ORIGIN")
set_target_properties(${OVRA_PRIVATE_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN:$ORIGIN/..")
set_target_properties(ovramodel PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${OVRA_PRIVATE_LIBDIR}:$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

# Folders the install makes, written down before anything is copied, so that
# uninstall takes out those and no folder that was there before.
set(OVRA_MADE_FOLDERS_FILE ${CMAKE_BINARY_DIR}/install_made_folders.txt)
set(OVRA_MADE_FOLDERS ${CMAKE_INSTALL_BINDIR} ${OVRA_INCLUDE_DIR} ${OVRA_PRIVATE_LIBDIR}
  ${CMAKE_INSTALL_LIBDIR}/cmake/ovramodelmanager ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_MANDIR}/man1
  ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
configure_file(${CMAKE_SOURCE_DIR}/cmake/OvraRecordFolders.cmake.in ${CMAKE_BINARY_DIR}/package/OvraRecordFolders.cmake @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/OvraUninstall.cmake.in ${CMAKE_BINARY_DIR}/package/OvraUninstall.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/package/OvraRecordFolders.cmake ALL_COMPONENTS)
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -P ${CMAKE_BINARY_DIR}/package/OvraUninstall.cmake
  COMMENT "Removing what cmake --install put in place")

install(TARGETS ${OVRA_PUBLIC_LIBRARIES}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(TARGETS ${OVRA_PRIVATE_LIBRARIES}
  LIBRARY DESTINATION ${OVRA_PRIVATE_LIBDIR} COMPONENT Runtime NAMELINK_SKIP)
install(TARGETS ovramodel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tool)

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
install(FILES ${OVRA_PUBLIC_HEADERS} DESTINATION ${OVRA_INCLUDE_DIR} COMPONENT Development)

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
  DESTINATION ${OVRA_CMAKE_DIR} COMPONENT Development)

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH OVRA_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/ovramodelmanager.pc.in
  ${CMAKE_BINARY_DIR}/package/ovramodelmanager.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/ovramodelmanager.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# The manual page (compressed, as man reads it everywhere) and the
# completion script, written by the build; the Debian changelog, compressed.
set(_man_gz ${OVRAMODEL_MANUAL_PAGE}.gz)
set(_changelog_gz ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz)
add_custom_command(OUTPUT ${_man_gz}
  COMMAND gzip -9 -n -c ${OVRAMODEL_MANUAL_PAGE} > ${_man_gz}
  DEPENDS ${OVRAMODEL_MANUAL_PAGE} VERBATIM)
add_custom_command(OUTPUT ${_changelog_gz}
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${_changelog_gz}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(ovra_compressed_docs ALL DEPENDS ${_man_gz} ${_changelog_gz})
add_dependencies(ovra_compressed_docs ovramodel_docs)
install(FILES ${_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tool)
install(FILES ${OVRAMODEL_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  COMPONENT Tool)

# The documents: in one folder for a prefix of one's own, in each package's
# folder, with its copyright and changelog, for /usr.
if(OVRA_PACKAGE_LAYOUT)
  set(_runtime_doc ${CMAKE_INSTALL_DATADIR}/doc/${OVRA_RUNTIME_PACKAGE})
  set(_dev_doc ${CMAKE_INSTALL_DATADIR}/doc/${OVRA_DEV_PACKAGE})
  set(_tool_doc ${CMAKE_INSTALL_DATADIR}/doc/${OVRA_TOOL_PACKAGE})
  foreach(_part Runtime Development Tool)
    set(_folder ${_runtime_doc})
    if(_part STREQUAL "Development")
      set(_folder ${_dev_doc})
    elseif(_part STREQUAL "Tool")
      set(_folder ${_tool_doc})
    endif()
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_changelog_gz}
      DESTINATION ${_folder} COMPONENT ${_part})
    get_filename_component(_package ${_folder} NAME)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${_package} COMPONENT ${_part})
  endforeach()
else()
  set(_runtime_doc ${CMAKE_INSTALL_DATADIR}/doc/ovramodelmanager)
  set(_dev_doc ${_runtime_doc})
  set(_tool_doc ${_runtime_doc})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${_runtime_doc} COMPONENT Runtime)
install(FILES ${CMAKE_SOURCE_DIR}/docs/embedding.md DESTINATION ${_dev_doc} COMPONENT Development)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/host ${CMAKE_SOURCE_DIR}/examples/host-c
  DESTINATION ${_dev_doc}/examples COMPONENT Development)
install(FILES ${CMAKE_SOURCE_DIR}/docs/ovramodel.md DESTINATION ${_tool_doc} COMPONENT Tool)

# The Debian packages, one per part. Their dependencies on Debian's
# libraries come from dpkg-shlibdeps (our own libraries are found in the
# build tree and left out); between themselves they depend on this exact
# version, since the private libraries keep no binary interface across
# versions. CPack rather than a debian/ folder: the packages are made of the
# tree this build made and the install check tested, with no second build
# and no build dependency on debhelper.
set(OVRA_PACKAGE_MAINTAINER "ovramodelmanager maintainers <maintainers@ovramodelmanager.invalid>"
  CACHE STRING "The Maintainer field of the Debian packages")
set(OVRA_DEBIAN_VERSION ${PROJECT_VERSION}-1)
configure_file(${CMAKE_SOURCE_DIR}/packaging/shlibs.in ${CMAKE_BINARY_DIR}/package/shlibs @ONLY)
# The symbols file: the component's one export and the functions the OLE
# header declares (the faces scripts/check-exports.sh holds the libraries
# to), each there since the first version.
file(STRINGS ${CMAKE_SOURCE_DIR}/addons/ovradeploy/oleaut/ovraoleauto.h _ole_lines
  REGEX "^OVRA_OLEAUT_API .* OVRA_STDCALL [A-Za-z]+\\(")
set(_symbols "libovramodelmanager.so.${PROJECT_VERSION_MAJOR} ${OVRA_RUNTIME_PACKAGE} #MINVER#\n")
string(APPEND _symbols "* Build-Depends-Package: ${OVRA_DEV_PACKAGE}\n")
string(APPEND _symbols " PyxGetKitClassObject@Base 0.1.0\n")
string(APPEND _symbols "libovraoleaut.so.${PROJECT_VERSION_MAJOR} ${OVRA_RUNTIME_PACKAGE} #MINVER#\n")
string(APPEND _symbols "* Build-Depends-Package: ${OVRA_DEV_PACKAGE}\n")
set(_ole_functions)
foreach(_line IN LISTS _ole_lines)
  string(REGEX REPLACE "^.* OVRA_STDCALL ([A-Za-z]+)\\(.*$" "\\1" _function "${_line}")
  list(APPEND _ole_functions ${_function})
endforeach()
list(SORT _ole_functions)
foreach(_function IN LISTS _ole_functions)
  string(APPEND _symbols " ${_function}@Base 0.1.0\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/package/symbols "${_symbols}")
set(CPACK_PACKAGE_NAME ovramodelmanager)
set(CPACK_PACKAGE_VENDOR "ovramodelmanager developers")
set(CPACK_PACKAGE_CONTACT "${OVRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OVRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Finds and fetches on-device AI model resources for a host application")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${OVRA_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/package/shlibs ${CMAKE_BINARY_DIR}/package/symbols ${CMAKE_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "finds and fetches on-device AI model resources for a host
A desktop host loads this component at run time and drives it through its
COM-style interfaces to find the AI model resources its features need, fetch
the packages that make them up from a signed repository, and hand out where
they lie. It keeps the installed packages in a per-user plug-in root, checks
what it installs, and reports progress and failures to the host.

This package holds the component, the OLE Automation layer whose strings and
arrays it hands out, and the private libraries they use.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${OVRA_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${OVRA_RUNTIME_PACKAGE} (= ${OVRA_DEBIAN_VERSION}), qtbase5-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "development files for the on-device AI model resource component
A desktop host loads the ovramodelmanager component at run time and drives it
through its COM-style interfaces to find, fetch and hand out on-device AI
model resources.

This package holds what a host is built with: the public headers, the
development links, the pkg-config file and the CMake package, the embedding
guide and an example host.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${OVRA_TOOL_PACKAGE})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${OVRA_RUNTIME_PACKAGE} (= ${OVRA_DEBIAN_VERSION})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "command-line tool for on-device AI model resources
ovramodel loads the ovramodelmanager component as a host does and lists,
fetches, checks, updates and removes the model resources and packages of a
deployment; it also prepares what a deployment is made of: the encrypted
catalogue and the signed package repository.

This package holds the tool, its manual page and its bash completion.")

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
# CPack calls ldconfig from maintainer scripts; the trigger above does it.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/strip-ldconfig-scripts.cmake)
include(CPack)
