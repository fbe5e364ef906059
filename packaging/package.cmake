# `make package`: one Debian package with both programs and what data/ installs.

install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The manual pages point here for the room file's format and the way the parts fit.
install(FILES ${CMAKE_SOURCE_DIR}/docs/room-format.md ${CMAKE_SOURCE_DIR}/docs/architecture.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian keeps a native package's history as changelog.gz beside its copyright.
set(changelog_gz ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND sh -c "\"$1\" -9n < \"$2\" > \"$3\"" sh ${GZIP} ${CMAKE_CURRENT_LIST_DIR}/changelog ${changelog_gz}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
    VERBATIM)
add_custom_target(package-changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sketchpad)
set(CPACK_PACKAGE_VENDOR "Sketchpad developers")
set(CPACK_PACKAGE_CONTACT "Sketchpad developers <sketchpad@sketchpad.github.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shared sketch pad for a local network")
set(CPACK_PACKAGE_DESCRIPTION "Everyone who runs sketchpad on the LAN draws on the same pad: a trail of
red dots appears, in the same places and in the same order, in every
connected window. The first copy on a machine relays for the others.
.
sketchpad-relay is the same relay without a window, with a systemd unit to
run it as a service; it can keep the room's picture in a file, serve it to
browsers and share it with other relays. sketchpad-render turns a room file
into a picture.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, Qt's and giflib's (libgif7, for the renderer's films)
# among them, become the package's dependencies through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# setcap grants the port-51 capability at installation; without it the programs still run.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libcap2-bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
