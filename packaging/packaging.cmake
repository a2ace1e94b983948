# packaging/packaging.cmake — install rules and the two Debian packages (CPack), from one build:
#   brindlewhisper         the client, its sounds and font links under share/brindlewhisper, the menu
#                          entry and the icon drawn by brindle-icon
#   brindlewhisper-server  the server, its systemd unit, default configuration and manual page
# scripts/package configures a build for given server addresses and runs cpack; the packaging test
# runs cpack on the test build.
include(GNUInstallDirs)
# cpack installs what is built; it need not build every test and benchmark first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# Files the client package puts beside its assets, when the build is for a known server.
set(BRINDLE_PACKAGE_RELAY_KEY "" CACHE FILEPATH "the server's relay_sign_pub.key to ship with the client (optional)")
set(BRINDLE_PACKAGE_CA "" CACHE FILEPATH
    "a certificate authority file to ship as BRINDLE_CA_FILE when that is a relative name (optional)")

add_executable(brindle-icon ${CMAKE_SOURCE_DIR}/packaging/icon.cpp)
target_compile_options(brindle-icon PRIVATE ${WARNINGS})
set(ICON_DIR ${CMAKE_BINARY_DIR}/icons)
add_custom_command(OUTPUT ${ICON_DIR}/brindlewhisper-48.png ${ICON_DIR}/brindlewhisper-128.png
                          ${ICON_DIR}/brindlewhisper-256.png
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ICON_DIR}
  COMMAND brindle-icon ${ICON_DIR}
  DEPENDS brindle-icon COMMENT "Drawing the icon")
# Debian wants gzip -n (no time stamp) so the same sources give the same package.
set(DOC_BUILD_DIR ${CMAKE_BINARY_DIR}/package-docs)
set(VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${DOC_BUILD_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${DOC_BUILD_DIR}/changelog.gz ${DOC_BUILD_DIR}/brindlewhisper.1.gz
                          ${DOC_BUILD_DIR}/brindlewhisper-server.8.gz
  COMMAND gzip -9n -c ${DOC_BUILD_DIR}/changelog > ${DOC_BUILD_DIR}/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/brindlewhisper.1 > ${DOC_BUILD_DIR}/brindlewhisper.1.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/brindlewhisper-server.8 > ${DOC_BUILD_DIR}/brindlewhisper-server.8.gz
  DEPENDS ${DOC_BUILD_DIR}/changelog ${CMAKE_SOURCE_DIR}/packaging/brindlewhisper.1
          ${CMAKE_SOURCE_DIR}/packaging/brindlewhisper-server.8)
add_custom_target(package-files ALL DEPENDS ${ICON_DIR}/brindlewhisper-256.png ${DOC_BUILD_DIR}/changelog.gz)

# ---- the client ----
set(CLIENT_SHARE ${CMAKE_INSTALL_DATADIR}/brindlewhisper)
install(TARGETS brindlewhisper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(DIRECTORY ${CMAKE_BINARY_DIR}/assets/ DESTINATION ${CLIENT_SHARE} COMPONENT client
        PATTERN fonts EXCLUDE)
install(DIRECTORY ${CMAKE_BINARY_DIR}/package-fonts/ DESTINATION ${CLIENT_SHARE}/fonts COMPONENT client)
if(BRINDLE_PACKAGE_RELAY_KEY)
  install(FILES ${BRINDLE_PACKAGE_RELAY_KEY} DESTINATION ${CLIENT_SHARE} RENAME relay_sign_pub.key COMPONENT client)
endif()
if(BRINDLE_PACKAGE_CA AND NOT IS_ABSOLUTE "${BRINDLE_CA_FILE}")
  install(FILES ${BRINDLE_PACKAGE_CA} DESTINATION ${CLIENT_SHARE} RENAME ${BRINDLE_CA_FILE} COMPONENT client)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/brindlewhisper.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
foreach(size 48 128 256)
  install(FILES ${ICON_DIR}/brindlewhisper-${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME brindlewhisper.png COMPONENT client)
endforeach()
install(FILES ${DOC_BUILD_DIR}/brindlewhisper.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)

# ---- the server ----
install(TARGETS brindlewhisper-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/brindlewhisper-server.service DESTINATION /lib/systemd/system COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/brindlewhisper-server.sysusers DESTINATION lib/sysusers.d
        RENAME brindlewhisper-server.conf COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/server.conf DESTINATION /etc/brindlewhisper COMPONENT server)
install(FILES ${DOC_BUILD_DIR}/brindlewhisper-server.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)

foreach(component_package client:brindlewhisper server:brindlewhisper-server)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${DOC_BUILD_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# ---- CPack ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindlewhisper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Brindlewhisper developers <maintainers@brindlewhisper.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends from the libraries the programs link (dpkg-shlibdeps)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME brindlewhisper)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME brindlewhisper-server)
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "fonts-noto-core, fonts-noto-cjk, fonts-symbola")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "brindlewhisper-server")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "end-to-end encrypted chat on an old green CRT terminal
A desktop chat client that looks and sounds like an old green CRT terminal:
one-to-one chat end-to-end encrypted with libsodium through a relay that
signs key exchanges, file transfers, six public chat rooms, password-encrypted
chat logs, synthesised sounds and music, Snake and Pong.")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "relay and HTTPS web service for the Brindlewhisper chat client
One process holds the relay that routes end-to-end encrypted lines between
signed-in users and the HTTPS web service for accounts, contacts with presence
and the public chat rooms (SQLite). Runs as a hardened systemd service; the
operator command manages accounts, figures, backups and restores.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/conffiles;${CMAKE_SOURCE_DIR}/packaging/postinst;${CMAKE_SOURCE_DIR}/packaging/prerm;${CMAKE_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The packaging test builds the packages from this tree (it rebuilds nothing) and installs them into a
# throwaway root.
add_test(NAME package.debian_packages_test
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/debian_packages_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(package.debian_packages_test PROPERTIES LABELS package TIMEOUT 600 RUN_SERIAL TRUE)
