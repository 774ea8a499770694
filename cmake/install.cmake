# What `cmake --install` puts where (GNU layout), and the Debian package made from it.
include(GNUInstallDirs)

# Two packages: the workbench for the agents' desktops, and the reference site with its
# service, so a desktop does not pull in the site's libraries.
install(TARGETS korvanesti-cs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT workbench)
set(CS_HAVE_SITE_PACKAGE OFF)
if(TARGET korvanesti-site)
    set(CS_HAVE_SITE_PACKAGE ON)
    install(TARGETS korvanesti-site RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT site)
endif()

set(CS_DATA ${PROJECT_SOURCE_DIR}/data)
install(FILES ${CS_DATA}/korvanesti-cs.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT workbench)
configure_file(${CS_DATA}/net.korvanesti.cs.metainfo.xml.in ${PROJECT_BINARY_DIR}/net.korvanesti.cs.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/net.korvanesti.cs.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        COMPONENT workbench)
foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${CS_DATA}/icons/hicolor/${size}x${size}/apps/korvanesti-cs.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT workbench)
endforeach()
install(FILES ${CS_DATA}/icons/hicolor/scalable/apps/korvanesti-cs.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT workbench)

if(UNIX AND NOT APPLE)
    # Debian wants gzipped manual pages and changelogs (changelog.gz for a native package) and a
    # copyright file per package; -n keeps the archives the same from build to build.
    function(cs_gzip source output)
        add_custom_command(OUTPUT ${output} COMMAND gzip -n -9 -c ${source} > ${output} DEPENDS ${source} VERBATIM)
    endfunction()
    set(CS_PACKAGE_FILES)
    foreach(package korvanesti-cs korvanesti-site)
        set(component workbench)
        if(package STREQUAL korvanesti-site)
            set(component site)
            if(NOT CS_HAVE_SITE_PACKAGE)
                continue()
            endif()
        endif()
        set(out ${PROJECT_BINARY_DIR}/package/${package})
        configure_file(${CS_DATA}/man/${package}.1 ${out}/${package}.1 @ONLY)
        cs_gzip(${out}/${package}.1 ${out}/${package}.1.gz)
        configure_file(${CS_DATA}/debian/changelog ${out}/changelog @ONLY)
        cs_gzip(${out}/changelog ${out}/changelog.gz)
        set(copyright ${CS_DATA}/debian/copyright)
        if(package STREQUAL korvanesti-site)
            set(copyright ${CS_DATA}/site/copyright)
        endif()
        # The pictures' licence travels in full with each package that carries them.
        file(READ ${copyright} text)
        file(READ ${CS_DATA}/debian/ofl-1.1.license licence)
        file(WRITE ${out}/copyright.new "${text}\n${licence}")
        configure_file(${out}/copyright.new ${out}/copyright COPYONLY)
        list(APPEND CS_PACKAGE_FILES ${out}/${package}.1.gz ${out}/changelog.gz)
        install(FILES ${out}/${package}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
        install(FILES ${out}/changelog.gz ${out}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
                COMPONENT ${component})
    endforeach()
    add_custom_target(cs_package_files ALL DEPENDS ${CS_PACKAGE_FILES})
    if(CS_HAVE_SITE_PACKAGE)
        # Debian keeps units and sysusers files below /lib and /usr/lib whatever the prefix.
        install(FILES ${CS_DATA}/site/korvanesti-site.service DESTINATION /lib/systemd/system COMPONENT site)
        install(FILES ${CS_DATA}/site/korvanesti-site.sysusers DESTINATION /usr/lib/sysusers.d
                RENAME korvanesti-site.conf COMPONENT site)
        install(FILES ${CS_DATA}/site/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
                RENAME korvanesti-site COMPONENT site)
    endif()
    # What `strip` leaves behind that nothing reads at run time.
    if(CMAKE_OBJCOPY)
        install(CODE "
            if(CMAKE_INSTALL_DO_STRIP)
                foreach(program korvanesti-cs korvanesti-site)
                    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
                    if(EXISTS \"\${path}\")
                        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                                        --remove-section=.note \"\${path}\" COMMAND_ERROR_IS_FATAL ANY)
                    endif()
                endforeach()
            endif()" ALL_COMPONENTS)
    endif()
endif()

set(CPACK_PACKAGE_NAME korvanesti-cs)
set(CPACK_PACKAGE_VENDOR "Korvanesti")
set(CPACK_PACKAGE_CONTACT "Korvanesti <support@korvanesti.net>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Korvanesti")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL workbench)
if(CS_HAVE_SITE_PACKAGE)
    list(APPEND CPACK_COMPONENTS_ALL site)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://korvanesti.net/")

set(CPACK_DEBIAN_WORKBENCH_PACKAGE_NAME korvanesti-cs)
set(CPACK_DEBIAN_WORKBENCH_PACKAGE_SECTION net)
set(CPACK_COMPONENT_WORKBENCH_DISPLAY_NAME "Korvanesti Customer Service")
# The first line is the package's summary; Debian wraps the rest at 80 columns.
set(CPACK_COMPONENT_WORKBENCH_DESCRIPTION "live-chat workbench for web site agents
A desktop workbench for the agents of a web site's live chat. It binds
to one site with an agent key, shows the visitor sessions and their messages,
sends replies with emoji, pictures and files, keeps a local copy of every
conversation and alerts new visitor messages.")
# The tray, the sounds and the credential store need these at run time beyond the linked libraries.
set(CPACK_DEBIAN_WORKBENCH_PACKAGE_RECOMMENDS
    "libqt5multimedia5-plugins, gnome-keyring | kwalletmanager, qttranslations5-l10n, fonts-noto-cjk")
set(CPACK_DEBIAN_WORKBENCH_PACKAGE_SUGGESTS korvanesti-site)

set(CPACK_DEBIAN_SITE_PACKAGE_NAME korvanesti-site)
set(CPACK_DEBIAN_SITE_PACKAGE_SECTION web)
set(CPACK_COMPONENT_SITE_DISPLAY_NAME "Korvanesti reference site")
set(CPACK_COMPONENT_SITE_DESCRIPTION "reference web site for the Korvanesti live-chat workbench
A small web site that answers the workbench's agent API and serves a chat
page for visitors, keeping its agents, sessions and messages in SQLite. It
comes with a systemd service, disabled until enabled, that runs it on
127.0.0.1:8765 as its own system user with its data in /var/lib.")
set(CPACK_DEBIAN_SITE_PACKAGE_CONTROL_EXTRA ${CS_DATA}/site/postinst ${CS_DATA}/site/postrm)
set(CPACK_DEBIAN_SITE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer script falls back on adduser where systemd-sysusers is missing.
set(CPACK_DEBIAN_SITE_PACKAGE_DEPENDS "adduser")
include(CPack)
