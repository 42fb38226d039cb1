# kavro_unity_skip_generated(<target>): the target's generated sources (every source in the
# build tree: the embedded interface, icon, CA bundle, bridge script and web-process module, large
# byte arrays) stay units of their own, whichever folder made them.
function(kavro_unity_skip_generated target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${source}" NORMALIZE generated)
    if(generated)
      set_source_files_properties(${source} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# kavro_unity(<target>...): the target's own sources compiled as unity units
# (KAVRO_UNITY_BUILD, KAVRO_UNITY_BATCH_SIZE), its generated sources on their own (looked at when
# the folder that calls this is done, so sources added after the call count too).
function(kavro_unity)
  if(NOT KAVRO_UNITY_BUILD)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KAVRO_UNITY_BATCH_SIZE})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kavro_unity_skip_generated [[${target}]])")
    # g++ gives -Wsubobject-linkage only for types in included files, and in a unity unit every
    # source is one: it then fires on the coroutine frames it makes itself (a frame holding a
    # value of a file-local type), which are never shared between units.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endforeach()
endfunction()

# kavro_library(<folder-name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# One library per folder under src/: every .cpp of the folder, headers under include/.
function(kavro_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target kavro_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    kavro_unity(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
