# The folders of the product, lowest first, each with the folders its files may include besides
# its own (ARCHITECTURE.md draws the same table). Tests in a folder may also include tests/.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()
set(TESSELWICK_LAYERS
  "base:"
  "protocol: base"
  "ctl: base protocol"
  "app/platform: base protocol"
  "app/control: base protocol app/platform"
  "app/host: base protocol app/platform app/control"
  "app/connector: base protocol app/platform"
  "app/runtime: base protocol app/platform"
  "app/shell: base protocol app/platform app/control app/host app/connector app/runtime")

# Files that break the rule today, as "file include"; each entry is a debt, not a permission.
set(TESSELWICK_LAYER_EXCEPTIONS)

# Sets TESSELWICK_FOLDERS to the folders above, in order, and fails configuring on the first
# include of ours that a folder may not make, in either form ("…" or <…>). Only includes that start
# with a folder of the source tree count: generated headers beside them (base/version.h) do,
# build_config.h does not. The tree is the project's, or TESSELWICK_LAYERS_ROOT's (the self-test).
function(tesselwick_check_layers)
  if(DEFINED TESSELWICK_LAYERS_ROOT)
    set(root ${TESSELWICK_LAYERS_ROOT})
  else()
    set(root ${PROJECT_SOURCE_DIR})
  endif()
  # A script cannot ask to be run again when the folders change; a configure can.
  set(again CONFIGURE_DEPENDS)
  if(CMAKE_SCRIPT_MODE_FILE)
    set(again)
  endif()
  set(folders)
  foreach(entry ${TESSELWICK_LAYERS})
    string(REGEX MATCH "^([^:]+):(.*)$" _ "${entry}")
    set(folder ${CMAKE_MATCH_1})
    separate_arguments(allowed UNIX_COMMAND "${CMAKE_MATCH_2}")
    list(APPEND folders ${folder})
    file(GLOB files ${again} ${root}/${folder}/*.h ${root}/${folder}/*.cc)
    foreach(file ${files})
      file(RELATIVE_PATH name ${root} ${file})
      set(may ${folder} ${allowed})
      if(name MATCHES "_test(_[a-z0-9]+)?\\.(cc|h)$")
        list(APPEND may tests)
      endif()
      file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*/")
      foreach(line ${lines})
        string(REGEX MATCH "[\"<]([^\">]+)[\">]" _ "${line}")
        set(header ${CMAKE_MATCH_1})
        string(REGEX MATCH "^[^/]+" top "${header}")
        if(NOT IS_DIRECTORY ${root}/${top} OR "${name} ${header}" IN_LIST
           TESSELWICK_LAYER_EXCEPTIONS)
          continue()
        endif()
        set(ok FALSE)
        foreach(dir ${may})
          string(FIND "${header}" "${dir}/" at)
          if(at EQUAL 0)
            set(ok TRUE)
            break()
          endif()
        endforeach()
        if(NOT ok)
          list(JOIN may ", " may_text)
          message(FATAL_ERROR "${name} includes \"${header}\", which ${folder}/ may not include: "
                              "its files may include ${may_text} only (cmake/Layers.cmake)")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(TESSELWICK_FOLDERS ${folders} PARENT_SCOPE)
endfunction()

# `cmake -DTESSELWICK_LAYERS_ROOT=<tree> -P cmake/Layers.cmake` checks that tree alone.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tesselwick_check_layers()
endif()
