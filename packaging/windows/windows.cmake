# Windows: a zip to carry to a lab machine, and a setup program (NSIS) for each architecture.
# Both hold the programs and the data sources; the data sources belong in the Windows directory,
# in a folder of ours under the manager's twain_32 (32-bit) or twain_64 (64-bit) folder.

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPE_WINDOWS_ARCH win64)
  set(CPE_BITS 64)
  set(CPE_TWAIN_FOLDER twain_64)
  set(CPE_NSIS_TARGET amd64-unicode)
  set(CPE_NSIS_PROGRAM_FILES "$PROGRAMFILES64")
  set(CPE_SHORTCUT "${CPE_PRODUCT} (64-bit)")
else()
  set(CPE_WINDOWS_ARCH win32)
  set(CPE_BITS 32)
  set(CPE_TWAIN_FOLDER twain_32)
  set(CPE_NSIS_TARGET x86-unicode)
  set(CPE_NSIS_PROGRAM_FILES "$PROGRAMFILES")
  set(CPE_SHORTCUT "${CPE_PRODUCT}")
endif()
set(CPE_SOURCES_FOLDER "${CPE_TWAIN_FOLDER}/${CPE_COMPANY}")
# The templates below are read, not configured: a change to one must configure again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/version.rc.in ${CMAKE_CURRENT_LIST_DIR}/README.txt.in
  ${CMAKE_CURRENT_LIST_DIR}/installer.nsi.in)
set(CPE_ARTEFACT_NAME ${CPE_PACKAGE}-${PROJECT_VERSION}-${CPE_WINDOWS_ARCH})
set(CPE_DESKTOP_PROGRAM_FILE $<TARGET_FILE_NAME:${CPE_DESKTOP_PROGRAM}>)

# Every file that ships carries the version, the product and the company, and is stripped.
foreach(target IN LISTS CPE_SHIPPED_PROGRAMS CPE_SHIPPED_SOURCES)
  set(CPE_TARGET ${target})
  get_target_property(CPE_FILE_DESCRIPTION ${target} CPE_DESCRIPTION)
  get_target_property(type ${target} TYPE)
  get_target_property(desktop ${target} CPE_DESKTOP)
  set(CPE_FILE_TYPE VFT_DLL)
  if(type STREQUAL EXECUTABLE)
    set(CPE_FILE_TYPE VFT_APP)
  endif()
  set(CPE_ICON_RESOURCE "")
  if(desktop)
    # Resource 1: what Explorer shows for the file, and what the Win32 backend loads for its
    # windows' captions.
    set(CPE_ICON_RESOURCE "1 ICON \"${CMAKE_CURRENT_LIST_DIR}/../icons/${CPE_PACKAGE}.ico\"")
  endif()
  file(READ ${CMAKE_CURRENT_LIST_DIR}/version.rc.in template)
  string(CONFIGURE "${template}" resource @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/version/${target}.rc CONTENT "${resource}")
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/version/${target}.rc)
  target_link_options(${target} PRIVATE $<$<CONFIG:Release>:-s>)
endforeach()

# The zip: the programs at its top, the data sources in the folder they are copied to, and a
# text that says where that is and lists every file, one a line.
set(zip_files "")
foreach(target IN LISTS CPE_SHIPPED_PROGRAMS)
  install(TARGETS ${target} RUNTIME DESTINATION .)
  string(APPEND zip_files "  $<TARGET_FILE_NAME:${target}>\n")
endforeach()
foreach(target IN LISTS CPE_SHIPPED_SOURCES)
  install(TARGETS ${target} LIBRARY DESTINATION ${CPE_SOURCES_FOLDER})
  string(REPLACE "/" "\\" folder "${CPE_SOURCES_FOLDER}")
  string(APPEND zip_files "  ${folder}\\$<TARGET_FILE_NAME:${target}>\n")
endforeach()
string(APPEND zip_files "  README.txt\n")
string(REPLACE "/" "\\" CPE_SOURCES_FOLDER_WINDOWS "${CPE_SOURCES_FOLDER}")
file(READ ${CMAKE_CURRENT_LIST_DIR}/README.txt.in template)
string(CONFIGURE "${template}" readme @ONLY)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/README.txt CONTENT "${readme}${zip_files}"
     NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME ${CPE_ARTEFACT_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPE_CPACK_ARTEFACT ${CPE_ARTEFACT_NAME}.zip)

# The setup program: the same files, each named in the script, so that the uninstaller removes
# exactly what was installed, that the uninstall entry's size is theirs, and that neither replaces
# nor removes a file while a program holds it.
set(CPE_NSIS_ARTEFACT ${CPE_ARTEFACT_NAME}-setup.exe)
set(install_programs "")
set(uninstall_programs "")
set(install_sources "")
set(uninstall_sources "")
set(add_sizes "")
set(wait_until_not_in_use "")
foreach(target IN LISTS CPE_SHIPPED_PROGRAMS CPE_SHIPPED_SOURCES)
  get_target_property(description ${target} CPE_DESCRIPTION)
  string(REGEX REPLACE ",.*" "" name "${description}")
  set(file $<TARGET_FILE_NAME:${target}>)
  if(target IN_LIST CPE_SHIPPED_PROGRAMS)
    set(folder "$INSTDIR")
    set(message "${name} is running. Close it, then choose Retry.")
    string(APPEND install_programs "  File \"$<TARGET_FILE:${target}>\"\n")
    string(APPEND uninstall_programs "  Delete \"${folder}\\${file}\"\n")
  else()
    set(folder "$WINDIR\\${CPE_SOURCES_FOLDER_WINDOWS}")
    set(message "The ${name} data source is in use by a program that scans with it. Close that program, then choose Retry.")
    string(APPEND install_sources "  File \"$<TARGET_FILE:${target}>\"\n")
    string(APPEND uninstall_sources "  Delete \"${folder}\\${file}\"\n")
  endif()
  string(APPEND add_sizes "  !insertmacro ADD_SIZE_OF \"${folder}\" \"${file}\"\n")
  string(APPEND wait_until_not_in_use
         "  !insertmacro WAIT_UNTIL_NOT_IN_USE \"${folder}\\${file}\" \"${message}\"\n")
endforeach()
set(CPE_NSIS_ICON ${CMAKE_CURRENT_LIST_DIR}/../icons/${CPE_PACKAGE}.ico)
foreach(part install_programs uninstall_programs install_sources uninstall_sources add_sizes
        wait_until_not_in_use)
  string(STRIP "${${part}}" ${part})
endforeach()
file(READ ${CMAKE_CURRENT_LIST_DIR}/installer.nsi.in template)
string(CONFIGURE "${template}" script @ONLY)
set(CPE_NSIS_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/installer.nsi)
file(GENERATE OUTPUT ${CPE_NSIS_SCRIPT} CONTENT "${script}")
