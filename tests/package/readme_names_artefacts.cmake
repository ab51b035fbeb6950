# Fails unless the README names every artefact in DIST by its file name (so its install section
# follows the version). cmake -DDIST=<build>/dist -DREADME=README.md -P readme_names_artefacts.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${README} readme)
file(GLOB artefacts RELATIVE ${DIST} ${DIST}/*)
if(NOT artefacts)
  message(FATAL_ERROR "no artefacts in ${DIST}")
endif()
foreach(artefact IN LISTS artefacts)
  string(FIND "${readme}" "${artefact}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${README} does not name ${artefact}")
  endif()
endforeach()
