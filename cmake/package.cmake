# Installation and the Debian package. `cmake --install <build> --prefix P` puts the product
# binary, and only it, in P/bin; `cpack -G DEB` (scripts/package) wraps the same into a .deb.
include(GNUInstallDirs)
install(TARGETS tavrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ulmar Tavrin")
set(CPACK_PACKAGE_CONTACT "tavrin maintainers <maintainers@users.noreply.c-seed-03955d55.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device agent for a private mesh network service")
set(CPACK_PACKAGE_DESCRIPTION
    "tavrin keeps a device joined to private mesh networks, each a WireGuard tunnel driven by its
network's controller over HTTPS; the same binary is the command-line client of that daemon.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (dpkg-dev) derives the linked libraries' packages (libssl3, libsodium23, libc6,
# ...). What the binary uses without linking it is named here: libcurl, loaded with dlopen when
# the daemon first talks to a controller (src/daemon/libcurl.cpp), and iproute2, whose `ip`
# configures the tunnels' interfaces and routes (src/engine/iface_linux.cpp). nftables is only
# recommended: its `nft` is needed just to serve as an internet exit (src/engine/serve_linux.cpp),
# and without it that one feature reports what to install.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, iproute2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nftables")

include(CPack)
