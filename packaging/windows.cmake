# The Windows packages (./package.sh --windows, from the cross build):
#   veltrane-<version>-win64.zip        the programs with the DLLs they load
#   veltrane-<version>-win64-setup.exe  the same as an installer (NSIS): Start
#       menu entries for the window, the station window ("Veltrane Station")
#       and a "Veltrane command prompt"
#       whose PATH holds veltrane-flash (the user's own PATH is not changed),
#       and an uninstaller
include(${CMAKE_SOURCE_DIR}/cmake/WindowsRuntime.cmake)

# Qt's DLLs, the platform plugin, the style and the SQL drivers beside the
# programs, where Qt looks for them; the libraries the drivers load (SQLite,
# libpq, OpenSSL); the runtime of the mingw compiler.
set(vt_qt_dlls Qt6Core Qt6Gui Qt6Widgets Qt6Sql)
if(TARGET Qt6::Network)
  list(APPEND vt_qt_dlls Qt6Network)
endif()
list(TRANSFORM vt_qt_dlls PREPEND ${VT_QT_WINDOWS_PREFIX}/bin/)
list(TRANSFORM vt_qt_dlls APPEND .dll)
install(FILES ${vt_qt_dlls} ${VT_SQL_LIBRARY_DLLS} ${VT_MINGW_RUNTIME_DLLS} DESTINATION bin COMPONENT tools)
install(FILES ${VT_QT_WINDOWS_PREFIX}/plugins/sqldrivers/qsqlite.dll ${VT_QT_WINDOWS_PREFIX}/plugins/sqldrivers/qsqlpsql.dll
        DESTINATION bin/sqldrivers COMPONENT tools)
install(FILES ${VT_QT_WINDOWS_PREFIX}/plugins/platforms/qwindows.dll DESTINATION bin/platforms COMPONENT app)
install(FILES ${VT_QT_WINDOWS_PREFIX}/plugins/styles/qwindowsvistastyle.dll DESTINATION bin/styles COMPONENT app)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/windows.md DESTINATION doc COMPONENT tools)

# The licences: Veltrane's (LICENSE), the list of what is bundled
# (THIRD-PARTY.txt, with the Debian source versions the libraries were built
# from) and the licence texts of each in licenses\.
include(${CMAKE_CURRENT_LIST_DIR}/third-party.cmake)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/THIRD-PARTY.txt DESTINATION . COMPONENT tools)
install(DIRECTORY ${VT_QT_WINDOWS_PREFIX}/licenses/qt DESTINATION licenses COMPONENT tools)
foreach(prefix ${VT_WINDOWS_LIB_PREFIXES})
  get_filename_component(name ${prefix} NAME)
  string(REGEX REPLACE "-.*" "" name ${name})
  install(DIRECTORY ${prefix}/licenses/ DESTINATION licenses/${name} COMPONENT tools)
endforeach()
install(FILES /usr/share/common-licenses/GPL-3 DESTINATION licenses/runtime COMPONENT tools)
install(FILES /usr/share/doc/gcc-mingw-w64-base/copyright DESTINATION licenses/runtime
        RENAME gcc-mingw-w64-copyright COMPONENT tools)
install(FILES /usr/share/doc/mingw-w64-x86-64-dev/copyright DESTINATION licenses/runtime
        RENAME mingw-w64-copyright COMPONENT tools)

set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_PACKAGE_NAME veltrane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Veltrane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware download through a UART boot loader")
set(CPACK_PACKAGE_FILE_NAME veltrane-${PROJECT_VERSION}-win64)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/windows-cpack.cmake)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Veltrane)
# The installer's licence page: Veltrane's own licence.
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# One archive and one installer with everything (not one per component).
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL tools app)
set(CPACK_COMPONENT_TOOLS_DISPLAY_NAME "Command line and libraries")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "veltrane-flash (write, scan, station, records) with Qt, the SQLite and PostgreSQL drivers, libpq, OpenSSL, the compiler's runtime, the licences and the documentation. Needed by the window.")
set(CPACK_COMPONENT_TOOLS_REQUIRED ON)
set(CPACK_COMPONENT_APP_DISPLAY_NAME "Veltrane window")
set(CPACK_COMPONENT_APP_DESCRIPTION
    "The Veltrane window (veltrane.exe): open an image, Auto Scan, Download Code; with its Start menu entry.")
set(CPACK_COMPONENT_APP_DEPENDS tools)

# A 64-bit installer (Debian's nsis has the stubs; Wine without its 32-bit
# half runs no other), into the 64-bit Program Files: CMake's own NSIS
# script with the target chosen first.
file(READ ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in vt_nsis_template)
# (Its byte-order mark goes: makensis takes it only on the first line.)
string(FIND "${vt_nsis_template}" ";" vt_nsis_start)
string(SUBSTRING "${vt_nsis_template}" ${vt_nsis_start} -1 vt_nsis_template)
# The Start menu folder is "Veltrane" (not the name with the version), and
# the finish page offers to run the window.
string(REPLACE "  !insertmacro MUI_PAGE_STARTMENU Application $STARTMENU_FOLDER"
               "  !define MUI_STARTMENUPAGE_DEFAULTFOLDER \"Veltrane\"\n  !insertmacro MUI_PAGE_STARTMENU Application $STARTMENU_FOLDER"
               vt_nsis_template "${vt_nsis_template}")
string(REPLACE "  !insertmacro MUI_PAGE_FINISH"
               "  !define MUI_FINISHPAGE_RUN_TEXT \"Run Veltrane\"\n  !insertmacro MUI_PAGE_FINISH"
               vt_nsis_template "${vt_nsis_template}")
foreach(needed "MUI_STARTMENUPAGE_DEFAULTFOLDER" "MUI_FINISHPAGE_RUN_TEXT")
  string(FIND "${vt_nsis_template}" "${needed}" at)
  if(at LESS 0)
    message(FATAL_ERROR "CMake's NSIS template changed: ${needed} could not be placed")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/nsis/NSIS.template.in "Target amd64-unicode\n${vt_nsis_template}")
list(APPEND CMAKE_MODULE_PATH ${CMAKE_BINARY_DIR}/nsis)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME "Veltrane ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "Veltrane")
set(CPACK_NSIS_INSTALLED_ICON_NAME bin\\\\veltrane.exe)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
# The window and the station window in the Start menu, and a command prompt
# that finds veltrane-flash.
set(CPACK_PACKAGE_EXECUTABLES veltrane Veltrane veltrane-station "Veltrane Station")
# (No double quotes in the command: CPack's configuration would split it.)
# The command prompt starts in the user's own folder (%USERPROFILE%, as the
# system's own command prompt does), not in the installed folder.
set(CPACK_NSIS_CREATE_ICONS_EXTRA
    "CreateShortCut '$SMPROGRAMS\\$STARTMENU_FOLDER\\Veltrane command prompt.lnk' '$SYSDIR\\cmd.exe' '/k cd /d %USERPROFILE% & set PATH=$INSTDIR\\bin;%PATH%' '' '' SW_SHOWNORMAL '' 'A command prompt with veltrane-flash on its PATH'")
set(CPACK_NSIS_MUI_FINISHPAGE_RUN veltrane.exe)
set(CPACK_NSIS_DELETE_ICONS_EXTRA "Delete '$SMPROGRAMS\\\\$START_MENU\\\\Veltrane command prompt.lnk'")

include(CPack)

# The installer, tried under Wine: a silent install, veltrane-flash from the
# installed folder against the simulator, the uninstaller. Skipped until
# ./package.sh --windows has made the installer.
if(VELTRANE_TESTS AND CMAKE_CROSSCOMPILING AND VT_HOST_SIM)
  add_test(NAME wine_package
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine/test_windows.sh package ${CMAKE_BINARY_DIR}/wine
                   ${CMAKE_BINARY_DIR} ${VT_HOST_SIM})
  set_tests_properties(wine_package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RESOURCE_LOCK wine_ports)
endif()
