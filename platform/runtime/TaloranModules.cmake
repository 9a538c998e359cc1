# CMake helpers for libraries whose files register modules with the runtime, and for plug-ins.
#
# taloran_keep_modules(<target>)
#   For a STATIC library whose sources register modules through static registrars. A linker copies
#   an archive member into a program only when something references it, and a module's file usually
#   is referenced by nobody: its registrar would be dropped silently. This gives every source of the
#   target a symbol of its own (defined by platform/runtime/modules.hpp when the file includes it) and
#   tells every program that links the target, directly or through other libraries, to require it.
#   Call it after all sources have been added to the target.
#
# taloran_plugin(<target> SOURCES <src>... [NAME <dotted.package>] [LIBS <lib>...])
#   A plug-in: a MODULE library named "<dotted.package>.so" (default NAME: the target name) that the
#   runtime finds on its plug-in search path when that package is imported or walked. It compiles
#   against the runtime's headers but does not link the runtime: it binds to the host's copy, so
#   its registrations land in the host's registry. LIBS are further libraries it links itself.
#
# taloran_plugin_host(<executable>)
#   Exports the executable's symbols so that plug-ins can bind to the runtime inside it.

function(taloran_keep_modules target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE abs)
    string(MD5 hash "${abs}")
    string(SUBSTRING ${hash} 0 20 hash)
    set(anchor "taloran_module_keep_${hash}")
    set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS
      "TALORAN_MODULE_KEEP=${anchor}")
    # An anchor of a file that never includes modules.hpp stays undefined, which the linker accepts.
    target_link_options(${target} INTERFACE "LINKER:--undefined=${anchor}")
  endforeach()
endfunction()

function(taloran_plugin target)
  cmake_parse_arguments(P "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT P_NAME)
    set(P_NAME ${target})
  endif()
  add_library(${target} MODULE ${P_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${P_NAME}" SUFFIX ".so")
  target_link_libraries(${target} PRIVATE platform_runtime_headers ${P_LIBS})
endfunction()

function(taloran_plugin_host target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()
