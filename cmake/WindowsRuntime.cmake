# The DLLs a Windows build of the programs runs with: Qt's (and its
# platform plugin, style and SQL drivers), the libraries the SQL drivers
# load (SQLite, libpq and libpq's OpenSSL, from the prefixes of
# VT_WINDOWS_PREFIX that scripts/windows-qt.sh builds) and the mingw runtime.
# Sets
#   VT_QT_WINDOWS_PREFIX   Qt's install folder
#   VT_MINGW_RUNTIME_DLLS  libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll
#   VT_SQL_LIBRARY_DLLS    sqlite3.dll, libpq.dll, libssl-3-x64.dll, libcrypto-3-x64.dll
#   VT_WINDOWS_LIB_PREFIXES the prefixes of those (each with licenses/ and
#                           .veltrane-source)
#   VT_WINDOWS_DLL_DIRS    the folders of all of them (for Wine's WINEPATH)
get_filename_component(VT_QT_WINDOWS_PREFIX "${Qt6_DIR}/../../.." ABSOLUTE)
set(VT_MINGW_RUNTIME_DLLS)
set(VT_WINDOWS_DLL_DIRS ${VT_QT_WINDOWS_PREFIX}/bin)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    # libwinpthread lies beside the target's libraries rather than the compiler's.
    find_file(path ${dll} PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH NO_CACHE)
  endif()
  if(NOT path)
    message(FATAL_ERROR "${dll} of the mingw runtime not found")
  endif()
  get_filename_component(path "${path}" REALPATH)
  list(APPEND VT_MINGW_RUNTIME_DLLS ${path})
  get_filename_component(dir "${path}" DIRECTORY)
  list(APPEND VT_WINDOWS_DLL_DIRS ${dir})
endforeach()

set(VT_SQL_LIBRARY_DLLS)
set(VT_WINDOWS_LIB_PREFIXES)
foreach(dll sqlite3.dll libpq.dll libssl-3-x64.dll libcrypto-3-x64.dll)
  set(path)
  set(found_in)
  foreach(prefix ${VT_WINDOWS_PREFIX})
    if(EXISTS "${prefix}/bin/${dll}")
      set(path "${prefix}/bin/${dll}")
      set(found_in ${prefix})
      break()
    endif()
  endforeach()
  if(NOT path)
    message(FATAL_ERROR "${dll} is in none of VT_WINDOWS_PREFIX (${VT_WINDOWS_PREFIX}): "
                        "scripts/windows-qt.sh builds it and prints the value")
  endif()
  list(APPEND VT_SQL_LIBRARY_DLLS ${path})
  list(APPEND VT_WINDOWS_LIB_PREFIXES ${found_in})
  list(APPEND VT_WINDOWS_DLL_DIRS ${found_in}/bin)
endforeach()
list(REMOVE_DUPLICATES VT_WINDOWS_LIB_PREFIXES)
list(REMOVE_DUPLICATES VT_WINDOWS_DLL_DIRS)
