# Makes one build tree's installable artefacts into <build>/dist, from what the tree has built:
# on Linux the .deb (CPack), on Windows the zip (CPack) and the setup program (makensis).
#   cmake -DCONFIG=<build>/packaging/artefacts.cmake -P packaging/make_artefacts.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT CONFIG OR NOT EXISTS "${CONFIG}")
  message(FATAL_ERROR "usage: cmake -DCONFIG=<build>/packaging/artefacts.cmake -P make_artefacts.cmake")
endif()
include(${CONFIG})

set(dist ${CPE_BUILD_DIR}/dist)
file(REMOVE_RECURSE ${dist})
file(MAKE_DIRECTORY ${dist})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

file(REMOVE ${CPE_BUILD_DIR}/cpack/${CPE_CPACK_ARTEFACT})
run(${CPE_CPACK} --config ${CPE_BUILD_DIR}/CPackConfig.cmake)
if(NOT EXISTS ${CPE_BUILD_DIR}/cpack/${CPE_CPACK_ARTEFACT})
  message(FATAL_ERROR "CPack made no ${CPE_CPACK_ARTEFACT}")
endif()
file(COPY ${CPE_BUILD_DIR}/cpack/${CPE_CPACK_ARTEFACT} DESTINATION ${dist})

if(CPE_NSIS_SCRIPT)
  find_program(MAKENSIS makensis REQUIRED)
  # -WX: a warning (a missing file, an unused variable) fails the setup program. The first run
  # makes the uninstaller with its own details, the second the setup program that installs it
  # (installer.nsi.in says why).
  set(nsis ${MAKENSIS} -V2 -WX -INPUTCHARSET UTF8)
  set(scratch ${CPE_BUILD_DIR}/packaging/nsis)
  file(REMOVE_RECURSE ${scratch})
  file(MAKE_DIRECTORY ${scratch})
  run(${nsis} "-DOUTFILE=${scratch}/uninstaller-maker.exe" "-DUNINSTALLER_OUT=${scratch}/Uninstall.exe"
      ${CPE_NSIS_SCRIPT})
  run(${nsis} "-DOUTFILE=${dist}/${CPE_NSIS_ARTEFACT}" "-DUNINSTALLER=${scratch}/Uninstall.exe"
      ${CPE_NSIS_SCRIPT})
endif()

file(GLOB made RELATIVE ${dist} ${dist}/*)
message(STATUS "Artefacts in ${dist}: ${made}")
