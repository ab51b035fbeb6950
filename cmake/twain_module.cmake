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
