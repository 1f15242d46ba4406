# Installation and the Debian package: the two programs (stripped in the package), the README and
# the docs in the layout the README links to, the bash completion, the manual pages (generated,
# gzip'd), and the Debian copyright file and changelog.
include(GNUInstallDirs)

foreach(program updater esp32sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(updater_doc_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The README links to docs/*.md and bench/RESULTS.md; the same paths hold beside the installed copy.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${updater_doc_permissions})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs OPTIONAL
        FILE_PERMISSIONS ${updater_doc_permissions})
install(FILES bench/RESULTS.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench OPTIONAL
        PERMISSIONS ${updater_doc_permissions})
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        PERMISSIONS ${updater_doc_permissions})
install(FILES completions/updater DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        PERMISSIONS ${updater_doc_permissions})

# The Debian changelog of this native package, gzip'd as Debian wants it; its entry carries the
# project's version.
find_program(GZIP gzip REQUIRED)
configure_file(packaging/changelog.in "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
set(updater_changelog "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(
  OUTPUT "${updater_changelog}"
  COMMAND ${GZIP} -9 -n -c "${CMAKE_BINARY_DIR}/packaging/changelog" > "${updater_changelog}"
  DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS "${updater_changelog}")
install(FILES "${updater_changelog}" DESTINATION ${CMAKE_INSTALL_DOCDIR}
        PERMISSIONS ${updater_doc_permissions})

# Manual pages. updater(1) comes from the parser's own description of its commands and options
# (updater_man_page), so it cannot list an option the program does not have; esp32sim(1) from its
# --help. Both are built only where the build can run what it builds.
set(updater_man_pages)
if(TARGET updater_man_page AND NOT CMAKE_CROSSCOMPILING)
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/man/updater.1"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
    COMMAND updater_man_page "${CMAKE_BINARY_DIR}/man/updater.1"
    DEPENDS updater_man_page
    COMMENT "Generating the updater man page")
  list(APPEND updater_man_pages updater)
endif()
find_program(HELP2MAN help2man)
if(HELP2MAN AND TARGET esp32sim AND NOT CMAKE_CROSSCOMPILING)
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/man/esp32sim.1"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
            --name "a virtual ESP32 module on a pseudo-terminal or an RFC 2217 port"
            --include "${CMAKE_SOURCE_DIR}/packaging/esp32sim.h2m"
            --output "${CMAKE_BINARY_DIR}/man/esp32sim.1" $<TARGET_FILE:esp32sim>
    DEPENDS esp32sim "${CMAKE_SOURCE_DIR}/packaging/esp32sim.h2m"
    COMMENT "Generating the esp32sim man page")
  list(APPEND updater_man_pages esp32sim)
endif()
set(updater_man_outputs)
foreach(page ${updater_man_pages})
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/man/${page}.1.gz"
    COMMAND ${GZIP} -9 -n -c "${CMAKE_BINARY_DIR}/man/${page}.1" > "${CMAKE_BINARY_DIR}/man/${page}.1.gz"
    DEPENDS "${CMAKE_BINARY_DIR}/man/${page}.1"
    VERBATIM)
  list(APPEND updater_man_outputs "${CMAKE_BINARY_DIR}/man/${page}.1.gz")
  install(FILES "${CMAKE_BINARY_DIR}/man/${page}.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          PERMISSIONS ${updater_doc_permissions})
endforeach()
if(updater_man_outputs)
  add_custom_target(man_pages ALL DEPENDS ${updater_man_outputs})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME updater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vorlix updater maintainers <updater@vorlix.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "update and configure ESP32-based modules over a serial port")
# The extended description below the summary, in lines short enough for the control file (CPack
# indents them but does not wrap them).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "updater flashes firmware packages and single images to ESP32-based Vorlix
modules, backs up and restores flash contents, shows the chip and its MAC
addresses, and shows and changes the settings in the module's configuration
block. It speaks the ESP32 ROM loader and flasher-stub protocol itself, and the
protocol of the PIC bridge on the maker's expansion boards.

esp32sim, a virtual ESP32 module on a pseudo-terminal or an RFC 2217 port, is
included to try the tool without hardware.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Binaries ship without their debug information.
set(CPACK_STRIP_FILES ON)
include(CPack)
