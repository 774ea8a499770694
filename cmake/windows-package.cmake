# Windows only: the program's icon and version resource, the Qt and MinGW runtime beside the
# exe in the install tree, and an NSIS installer through CPack.

# The exe's icon comes from the same picture as the window icon.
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

set(CS_RUNTIME_DLLS)
foreach(m Core Gui Widgets Network Multimedia)
    list(APPEND CS_RUNTIME_DLLS ${CS_QT_BIN}/Qt5${m}.dll)
endforeach()
if(TARGET Qt5Keychain::Qt5Keychain)
    get_target_property(CS_KEYCHAIN_DLL Qt5Keychain::Qt5Keychain IMPORTED_LOCATION_RELEASE)
    list(APPEND CS_RUNTIME_DLLS ${CS_KEYCHAIN_DLL})
endif()
# Qt loads OpenSSL at run time, for https sites; nothing imports it, so it is named here.
foreach(dll libssl-3-x64.dll libcrypto-3-x64.dll)
    if(NOT EXISTS ${WIN_CACHE}/deps/bin/${dll})
        message(FATAL_ERROR "${dll} not found in ${WIN_CACHE}/deps/bin (scripts/windows-toolchain.sh builds it)")
    endif()
    list(APPEND CS_RUNTIME_DLLS ${WIN_CACHE}/deps/bin/${dll})
endforeach()
foreach(dll libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "MinGW runtime ${dll} not found")
    endif()
    list(APPEND CS_RUNTIME_DLLS ${path})
endforeach()
# Wine and tests find these through WINEPATH; the install tree carries copies.
set(CS_RUNTIME_DLLS ${CS_RUNTIME_DLLS} CACHE INTERNAL "")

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
install(FILES ${CS_QT_PLUGINS}/audio/qtaudio_windows.dll DESTINATION audio)
# Qt's own Chinese catalogue (the toolchain takes Debian's); the program looks for it in
# translations/ beside it.
set(CS_QT_CATALOGUE ${CS_QT_PREFIX}/translations/qtbase_zh_CN.qm)
if(NOT EXISTS ${CS_QT_CATALOGUE})
    message(FATAL_ERROR "${CS_QT_CATALOGUE} not found (scripts/windows-toolchain.sh puts it there)")
endif()
install(FILES ${CS_QT_CATALOGUE} DESTINATION translations)

# --- installer ---
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME "Korvanesti")
set(CPACK_PACKAGE_VENDOR "Korvanesti")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvanesti在线客服")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "korvanesti-cs-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Korvanesti")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Korvanesti")
set(CPACK_PACKAGE_EXECUTABLES "korvanesti-cs" "Korvanesti在线客服")
set(CPACK_NSIS_DISPLAY_NAME "Korvanesti在线客服")
# Also the Start-menu folder's name.
set(CPACK_NSIS_PACKAGE_NAME "Korvanesti在线客服")
set(CPACK_NSIS_INSTALLED_ICON_NAME "korvanesti-cs.exe")
set(CPACK_NSIS_MUI_ICON ${CS_APP_ICO})
set(CPACK_NSIS_MUI_UNIICON ${CS_APP_ICO})
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# The exe sits at the top of the install folder, not in bin/.
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
set(CPACK_NSIS_UNINSTALL_NAME "卸载 Korvanesti在线客服")
set(CPACK_NSIS_IGNORE_LICENSE_PAGE ON)
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# A 64-bit Unicode installer: Chinese names in the Start menu and the uninstall list, and the
# 64-bit program in "Program Files" with its uninstall entry in the 64-bit registry (a 32-bit
# installer would be redirected to "Program Files (x86)").
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
include(CPack)
