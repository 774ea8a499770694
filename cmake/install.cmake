# What `cmake --install` puts where (GNU layout), and the Debian package made from it.
include(GNUInstallDirs)

install(TARGETS korvanesti-cs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET korvanesti-site)
    install(TARGETS korvanesti-site RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(CS_DATA ${PROJECT_SOURCE_DIR}/data)
install(FILES ${CS_DATA}/korvanesti-cs.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${CS_DATA}/net.korvanesti.cs.metainfo.xml.in ${PROJECT_BINARY_DIR}/net.korvanesti.cs.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/net.korvanesti.cs.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${CS_DATA}/icons/hicolor/${size}x${size}/apps/korvanesti-cs.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

if(UNIX AND NOT APPLE)
    # Debian asks for a gzipped changelog (changelog.gz for a native package) and a copyright file.
    set(CS_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/korvanesti-cs)
    file(READ ${CS_DATA}/debian/changelog CS_CHANGELOG)
    string(CONFIGURE "${CS_CHANGELOG}" CS_CHANGELOG @ONLY)
    file(WRITE ${PROJECT_BINARY_DIR}/changelog "${CS_CHANGELOG}")
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
        COMMAND gzip -n -9 -c ${PROJECT_BINARY_DIR}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
        DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
    add_custom_target(cs_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/changelog.gz ${CS_DATA}/debian/copyright DESTINATION ${CS_DOC_DIR})
endif()

set(CPACK_PACKAGE_NAME korvanesti-cs)
set(CPACK_PACKAGE_VENDOR "Korvanesti")
set(CPACK_PACKAGE_CONTACT "Korvanesti <support@korvanesti.net>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live-chat workbench for web site agents")
# Debian wraps the long description at 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "A desktop workbench for the agents of a web site's live chat. It binds
to one site with an agent key, shows the visitor sessions and their messages,
sends replies with emoji, pictures and files, keeps a local copy of every
conversation and alerts new visitor messages. Also carries korvanesti-site, a
reference site to bind it to.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Korvanesti")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://korvanesti.net/")
# The tray, the sounds and the credential store need these at run time beyond the linked libraries.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt5multimedia5-plugins, gnome-keyring | kwalletmanager, qttranslations5-l10n, fonts-noto-cjk")
include(CPack)
