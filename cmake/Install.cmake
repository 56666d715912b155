# What `make install` (cmake --install) lays out below the prefix, and the Debian package.
# Targets built by other parts of the tree are installed when they exist.
include(GNUInstallDirs)
set(NELK_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/nelk)

install(TARGETS nelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(program nelkctl linesim courel-host)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
if(TARGET courel)
    install(TARGETS courel LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
            PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/courel)
    install(FILES ${PROJECT_BINARY_DIR}/addin/courel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# The units and the activation file name the installed nelk, so they are written when the
# prefix is known: at install time, which may give another prefix than the configuration
# did (cmake --install --prefix, make install PREFIX=...).
set(NELK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(NELK_CONFIGURED_DIR ${PROJECT_BINARY_DIR}/packaging)
function(nelk_install_configured template destination)
    get_filename_component(name ${template} NAME_WLE)
    install(CODE "
        set(NELK_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        configure_file(\"${NELK_PACKAGING_DIR}/${template}\" \"${NELK_CONFIGURED_DIR}/${name}\" @ONLY)
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE
             PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${NELK_CONFIGURED_DIR}/${name}\")
    ")
endfunction()

nelk_install_configured(nelk.service.in lib/systemd/user)
nelk_install_configured(nelk@.service.in lib/systemd/system)
if(TARGET nelk_dbus)
    nelk_install_configured(org.nelk.NELK.service.in ${CMAKE_INSTALL_DATADIR}/dbus-1/services)
endif()
if(TARGET nelk_dbus)
    install(FILES ${NELK_PACKAGING_DIR}/org.nelk.NELK.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d)
endif()
install(FILES ${NELK_PACKAGING_DIR}/sysusers-nelk.conf DESTINATION lib/sysusers.d RENAME nelk.conf)
install(FILES ${NELK_PACKAGING_DIR}/tmpfiles-nelk.conf DESTINATION lib/tmpfiles.d RENAME nelk.conf)

# The manual pages, compressed as Debian keeps them (gzip -n: the same bytes on every build).
find_program(NELK_GZIP gzip REQUIRED)
set(NELK_MAN_PAGES nelk)
foreach(program nelkctl linesim courel-host)
    if(TARGET ${program})
        list(APPEND NELK_MAN_PAGES ${program})
    endif()
endforeach()
set(NELK_COMPRESSED)
foreach(page ${NELK_MAN_PAGES})
    set(compressed ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${NELK_GZIP} -9nc ${PROJECT_SOURCE_DIR}/docs/${page}.1 > ${compressed}
        DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page}.1 VERBATIM)
    list(APPEND NELK_COMPRESSED ${compressed})
endforeach()
set(changelog ${PROJECT_BINARY_DIR}/man/changelog.gz)
add_custom_command(OUTPUT ${changelog}
    COMMAND ${NELK_GZIP} -9nc ${NELK_PACKAGING_DIR}/changelog > ${changelog}
    DEPENDS ${NELK_PACKAGING_DIR}/changelog ${NELK_COMPRESSED} VERBATIM)
add_custom_target(nelk_man ALL DEPENDS ${NELK_COMPRESSED} ${changelog})
install(FILES ${NELK_COMPRESSED} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${NELK_PACKAGING_DIR}/copyright ${changelog} DESTINATION ${NELK_DOCDIR})
install(FILES ${NELK_PACKAGING_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME nelk)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/configuration.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
        DESTINATION ${NELK_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${NELK_DOCDIR}/examples)

# make package: nelk_<version>_amd64.deb, its dependencies read from what the programs link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nelk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "NELK maintainers <maintainers@users.noreply.c-seed-95941545.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file exchange with remote users over a modem line")
set(CPACK_PACKAGE_DESCRIPTION "NELK answers modem calls and places them, exchanging files with remote\nusers in checksummed frames over a serial port or its built-in virtual modem,\nwhose telephone line is TCP. A scheduler places calls; every status event goes\nto comm.log.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file of libcourel.so.1, so that a host's package can depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Loaded at run time, so the library scan cannot see them: the desktop's platform plugin, and
# the TLS backend of the virtual modem's line (plugins/tls of libqt6network6, on libssl3), and
# Qt's own texts in the interface's language (message box buttons, the file dialog).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6network6, libssl3, qt6-translations-l10n")
# Our own postrm, so CPack writes none that calls ldconfig; the trigger runs it instead.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${NELK_PACKAGING_DIR}/postinst ${NELK_PACKAGING_DIR}/postrm
    ${NELK_PACKAGING_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
