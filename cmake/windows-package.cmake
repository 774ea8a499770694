# Windows only: the program's icon and version resource, the Qt and MinGW runtime beside the
# exe in the install tree, and what the NSIS installer (cmake/installer.nsi, made by
# scripts/windows.sh from the stripped install tree) needs from this build.

# The exe's icon comes from the same picture as the window icon.
# ImageMagick's own, before any other convert on the PATH, so the icons keep their transparency.
find_program(CS_MAGICK NAMES magick convert PATHS /usr/bin NO_DEFAULT_PATH)
find_program(CS_MAGICK NAMES magick convert REQUIRED)
set(CS_APP_ICO ${CMAKE_BINARY_DIR}/korvanesti-cs.ico)
add_custom_command(OUTPUT ${CS_APP_ICO}
    COMMAND ${CS_MAGICK} ${PROJECT_SOURCE_DIR}/src/resources/ico/app.png
            -define icon:auto-resize=256,64,48,32,16 ${CS_APP_ICO}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/resources/ico/app.png)
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvanesti-cs.rc.in ${CMAKE_BINARY_DIR}/korvanesti-cs.rc @ONLY)
add_custom_target(cs_app_icon DEPENDS ${CS_APP_ICO})
add_dependencies(korvanesti-cs cs_app_icon)
set_source_files_properties(${CMAKE_BINARY_DIR}/korvanesti-cs.rc DIRECTORY ${PROJECT_SOURCE_DIR}/src
    PROPERTIES OBJECT_DEPENDS ${CS_APP_ICO})
target_sources(korvanesti-cs PRIVATE ${CMAKE_BINARY_DIR}/korvanesti-cs.rc)

# --- runtime beside the exe ---
get_target_property(CS_QMAKE Qt5::qmake IMPORTED_LOCATION)
get_filename_component(CS_QT_BIN ${CS_QMAKE} DIRECTORY)
get_filename_component(CS_QT_PREFIX ${CS_QT_BIN} DIRECTORY)
set(CS_QT_PLUGINS ${CS_QT_PREFIX}/plugins)

# Built anew on every configure: a list kept in the cache would grow each time.
set(dlls)
foreach(m Core Gui Widgets Network)
    list(APPEND dlls ${CS_QT_BIN}/Qt5${m}.dll)
endforeach()
# Qt loads OpenSSL at run time, for https sites; nothing imports it, so it is named here.
foreach(dll libssl-3-x64.dll libcrypto-3-x64.dll)
    if(NOT EXISTS ${WIN_CACHE}/deps/bin/${dll})
        message(FATAL_ERROR "${dll} not found in ${WIN_CACHE}/deps/bin (scripts/windows-toolchain.sh builds it)")
    endif()
    list(APPEND dlls ${WIN_CACHE}/deps/bin/${dll})
endforeach()
foreach(dll libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "MinGW runtime ${dll} not found")
    endif()
    list(APPEND dlls ${path})
endforeach()
# Wine and tests find these through WINEPATH; the install tree carries copies.
set(CS_RUNTIME_DLLS ${dlls} CACHE INTERNAL "")

install(TARGETS korvanesti-cs RUNTIME DESTINATION .)
install(FILES ${CS_RUNTIME_DLLS} DESTINATION .)
# Debian's MinGW runtime DLLs keep their symbols (libstdc++ is 23 MB so); the copies go without.
foreach(dll libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll libssl-3-x64.dll libcrypto-3-x64.dll)
    install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dll}\")")
endforeach()
install(FILES ${CS_QT_PLUGINS}/platforms/qwindows.dll DESTINATION platforms)
install(FILES ${CS_QT_PLUGINS}/styles/qwindowsvistastyle.dll DESTINATION styles)
install(FILES ${CS_QT_PLUGINS}/imageformats/qgif.dll ${CS_QT_PLUGINS}/imageformats/qjpeg.dll
              ${CS_QT_PLUGINS}/imageformats/qico.dll DESTINATION imageformats)
# Qt's own Chinese catalogue (the toolchain takes Debian's); the program looks for it in
# translations/ beside it.
set(CS_QT_CATALOGUE ${CS_QT_PREFIX}/translations/qtbase_zh_CN.qm)
if(NOT EXISTS ${CS_QT_CATALOGUE})
    message(FATAL_ERROR "${CS_QT_CATALOGUE} not found (scripts/windows-toolchain.sh puts it there)")
endif()
install(FILES ${CS_QT_CATALOGUE} DESTINATION translations)

# --- installer ---
# Its pictures: the program's icon, and the header of its pages (150 x 57, a 24-bit BMP as NSIS
# wants it). The rest of what it needs goes into installer.nsh, which scripts/windows.sh hands
# to makensis beside the list of staged files.
set(CS_INSTALLER_HEADER ${CMAKE_BINARY_DIR}/installer-header.bmp)
add_custom_command(OUTPUT ${CS_INSTALLER_HEADER}
    COMMAND ${CS_MAGICK} -size 150x57 xc:white
            ( ${PROJECT_SOURCE_DIR}/src/resources/ico/app.png -resize 48x48 ) -gravity east -geometry +6+0
            -composite -type TrueColor BMP3:${CS_INSTALLER_HEADER}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/resources/ico/app.png VERBATIM)
# The welcome and finish pages' side picture (164 x 314).
set(CS_INSTALLER_WIZARD ${CMAKE_BINARY_DIR}/installer-wizard.bmp)
add_custom_command(OUTPUT ${CS_INSTALLER_WIZARD}
    COMMAND ${CS_MAGICK} -size 164x314 "gradient:#f2fbf5-#bfe8cf"
            ( ${PROJECT_SOURCE_DIR}/src/resources/ico/app.png -resize 96x96 ) -gravity north -geometry +0+48
            -composite -type TrueColor BMP3:${CS_INSTALLER_WIZARD}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/resources/ico/app.png VERBATIM)
add_custom_target(cs_installer_art ALL DEPENDS ${CS_INSTALLER_HEADER} ${CS_INSTALLER_WIZARD} ${CS_APP_ICO})
configure_file(${CMAKE_CURRENT_LIST_DIR}/installer.nsh.in ${CMAKE_BINARY_DIR}/installer.nsh @ONLY)
