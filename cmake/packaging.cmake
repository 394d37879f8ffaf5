# The installation (cmake --install) and the Debian package (cpack): the client and the simulator,
# the simulator's page and scenarios, an example configuration, and the systemd template unit that
# runs one client per account.

include(GNUInstallDirs)

# Installing (and so cpack) takes the programs as built and does not first build every test and
# benchmark of the tree: build tolvane-cliente and tolvane-sim before installing.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS tolvane-cliente tolvane-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES sim/web/index.html sim/web/app.js sim/web/style.css sim/web/CONTRACT.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvane-cliente/web)
install(DIRECTORY sim/scenarios/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvane-cliente/scenarios)
install(FILES packaging/production.example.json DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvane-cliente)
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/deploy.md DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

# The unit names the executable by its absolute path, which is known only when installing (cpack
# installs with its own prefix), so it is written then.
install(CODE "
    set(TOLVANE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tolvane-cliente@.service.in\"
                   \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tolvane-cliente@.service\" @ONLY)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tolvane-cliente@.service\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane-cliente)
set(CPACK_PACKAGE_VENDOR Tolvane)
set(CPACK_PACKAGE_CONTACT "Tolvane <soporte@tolvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tolvane campaign-messaging client for WhatsApp Web, with its simulator")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries the executables link come from dpkg-shlibdeps; the programs the client starts
# (the browser, its driver, the virtual display, the clipboard tool) are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium, chromium-driver, xvfb, xclip | xsel, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
