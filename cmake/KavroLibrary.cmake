# kavro_unity(<target>...): the target's own sources compiled as unity units
# (KAVRO_UNITY_BUILD, KAVRO_UNITY_BATCH_SIZE). Generated sources (the embedded interface, icon,
# CA bundle and web-process module: large byte arrays) stay units of their own.
function(kavro_unity)
  if(NOT KAVRO_UNITY_BUILD)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KAVRO_UNITY_BATCH_SIZE})
    # g++ gives -Wsubobject-linkage only for types in included files, and in a unity unit every
    # source is one: it then fires on the coroutine frames it makes itself (a frame holding a
    # value of a file-local type), which are never shared between units.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endforeach()
endfunction()

# kavro_unity_exclude(<folder> <source>...): sources of a folder (relative to it) compiled on
# their own, outside any unity unit, because they clash with another source of their target
# (two file-local helpers of one name): the sources themselves stay as they are.
function(kavro_unity_exclude folder)
  set(paths)
  foreach(source IN LISTS ARGN)
    list(APPEND paths ${PROJECT_SOURCE_DIR}/${folder}/${source})
  endforeach()
  set_source_files_properties(${paths} DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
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
