# Installation and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

install(TARGETS qb47ldx qb47ldx-cli qb47ldx-devsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian wants man pages and the changelog compressed with gzip -9n (no name, no time stamp: the same
# bytes on every build); they are compressed in the build tree, the sources stay plain.
find_program(QB_GZIP gzip REQUIRED)
set(qb_pkg_dir ${CMAKE_BINARY_DIR}/packaging)
set(qb_pkg_gz)
foreach(src doc/man/qb47ldx.1 doc/man/qb47ldx-cli.1 doc/man/qb47ldx-devsim.1 packaging/changelog)
    get_filename_component(name ${src} NAME)
    set(out ${qb_pkg_dir}/${name}.gz)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${src} ${qb_pkg_dir}/${name}
        COMMAND ${QB_GZIP} -9nf ${qb_pkg_dir}/${name}
        DEPENDS ${CMAKE_SOURCE_DIR}/${src} VERBATIM)
    list(APPEND qb_pkg_gz ${out})
endforeach()
add_custom_target(qb_package_files ALL DEPENDS ${qb_pkg_gz})
install(FILES ${qb_pkg_dir}/qb47ldx.1.gz ${qb_pkg_dir}/qb47ldx-cli.1.gz ${qb_pkg_dir}/qb47ldx-devsim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/bash-completion/qb47ldx-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES packaging/qb47ldx.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/qb47ldx.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The package's name, not the project's: Debian looks for /usr/share/doc/qb47ldx. A native package's
# changelog is changelog.gz.
set(qb_docdir ${CMAKE_INSTALL_DATADIR}/doc/qb47ldx)
install(FILES README.md doc/json.md packaging/copyright DESTINATION ${qb_docdir})
install(FILES ${qb_pkg_dir}/changelog.gz DESTINATION ${qb_docdir})
# share/qb47ldx beside bin/ is how the programs know they run installed (their settings then live in the
# user's and the system's configuration folders, never beside the program): keep installing into it.
install(DIRECTORY contrib/ansible DESTINATION ${CMAKE_INSTALL_DATADIR}/qb47ldx
        PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qb47ldx)
set(CPACK_PACKAGE_VENDOR "QB47LDX")
set(CPACK_PACKAGE_CONTACT "QB47LDX maintainers <maintainers@qb47ldx.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware loader for networked QB47 controller devices")
# One string (several would join with ";"); CPack indents each line and turns the empty one into " .".
# Lines stay under 80 characters for apt show.
set(CPACK_PACKAGE_DESCRIPTION "\
Logs in to a QB47 controller device over the network, shows the versions held
in its five storage areas, streams a new firmware image into the program area
that is not running and resets the device.

The package holds a small desktop window (qb47ldx), a command-line tool for
scripts and fleets of devices (qb47ldx-cli), a device simulator for tests
(qb47ldx-devsim) and an Ansible module that drives qb47ldx-cli.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Libraries from dpkg-shlibdeps; what the window loads at run time and no linker sees, by name: the
# platform plugins of Qt, the fonts standing in for "ＭＳ ゴシック" and Qt's own translations (without
# them the window's standard menus and buttons are in English).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-ipafont-gothic, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ansible-core")
# Packages are built outside the source tree (cpack -B DIR); the source tree is never written.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
