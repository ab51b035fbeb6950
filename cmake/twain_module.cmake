# A module of ours that a source manager loads (the manager itself or a data source): it
# exports exactly its entry point and must really unload on FreeLibrary, as GCC's unique
# symbols would pin it in memory and carry one load's state into the next.
set(CPE_MODULE_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/module_exports.map)

function(cpe_twain_module target)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_options(${target} PRIVATE LINKER:--version-script=${CPE_MODULE_EXPORTS})
  if(NOT CPE_SANITIZE)
    # Sanitizer runtimes live in the executable, so only plain builds can insist on this.
    target_link_options(${target} PRIVATE LINKER:--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CPE_MODULE_EXPORTS})
  target_link_libraries(${target} PRIVATE cpe_twain_names cpe_winapi Qt6::Widgets)
endfunction()

# A static part of such a module: hidden, position-independent, and as unloadable as it.
function(cpe_module_part target)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
endfunction()

# A data source for Windows: a DLL with the .ds extension and one undecorated export, DS_Entry
# (--kill-at drops the @20 that stdcall adds on 32-bit), linked statically so that it needs
# nothing beside the system's own DLLs, in the Windows directory's folder for its word size.
function(cpe_windows_ds target name)
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE)
  target_link_options(${target} PRIVATE -static LINKER:--kill-at)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(folder twain_32)
  else()
    set(folder twain_64)
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    SUFFIX ".ds"
    LIBRARY_OUTPUT_DIRECTORY ${CPE_WINDOWS_DIR}/${folder})
endfunction()
