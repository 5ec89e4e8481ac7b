# Debian packages of the install tree (cpack -G DEB; "./dev package"):
#   libchatwire<major>  the shared libraries (component runtime)
#   libchatwire-dev     headers, link names, static libraries if built, the
#                       CMake package and the pkg-config file (component dev)
#   chatwire-tools      Testbed, palette and the Cleaver package (component tools)
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the libraries land in
# Debian's multiarch folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME chatwire)
set(CPACK_PACKAGE_VENDOR "chatwire")
set(CPACK_PACKAGE_CONTACT "chatwire developers <chatwire@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Event-driven IRC client, ident responder and token splitter components")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/chatwire")
set(cw_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(cw_runtime_package libchatwire${PROJECT_VERSION_MAJOR})

# Dependencies on Debian's libraries come from dpkg-shlibdeps; the project's
# own libraries are found in the build tree and belong to the runtime
# package, which the others name with its exact version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CW_BUILD_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "chatwire component libraries
 The component runtime, asynchronous sockets, the token splitter, the IRC
 client, the ident responder and the forms layer, as shared libraries.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${cw_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)

set(CPACK_COMPONENT_DEV_DESCRIPTION "chatwire component libraries: development files
 Headers, the CMake package (find_package(chatwire)) and the pkg-config file
 (pkg-config chatwire).")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libchatwire-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${cw_runtime_package} (= ${cw_deb_version}), libuv1-dev, libssl-dev, pkg-config")
if(NOT BUILD_SHARED_LIBS)
  # Static libraries: a consumer links what they link.
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", libfltk1.3-dev")
endif()

set(CPACK_COMPONENT_TOOLS_DESCRIPTION "chatwire demo program, palette tool and Cleaver package
 Testbed (a window driving the IRC client and the ident responder), palette
 (lists, draws and instantiates what packages offer) and the Cleaver package.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME chatwire-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${cw_runtime_package} (= ${cw_deb_version})")

include(CPack)
