# The layer check against a small tree: a connector file that includes the host's header fails it
# in either include form, and one that includes only what its row allows passes.
# cmake -DLAYERS=<cmake/Layers.cmake> -DWORK=<scratch folder> -P layers_test.cmake
set(cases
  "quoted|#include \"app/host/bridge.h\"|refused"
  "angle|#include <app/host/bridge.h>|refused"
  "angle, spaced|#  include   <app/host/bridge.h>|refused"
  "allowed|#include <base/result.h>\n#include <nlohmann/json.hpp>|passes")
foreach(row ${cases})
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 include)
  list(GET row 2 expected)
  set(tree ${WORK}/${name})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/app/host/bridge.h "#pragma once\n")
  file(WRITE ${tree}/base/result.h "#pragma once\n")
  string(REPLACE "\\n" "\n" include "${include}")
  file(WRITE ${tree}/app/connector/tunnel.cc "${include}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DTESSELWICK_LAYERS_ROOT=${tree} -P ${LAYERS}
                  RESULT_VARIABLE rc ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \t\n]+" " " out "${out}")
  string(FIND "${out}" "app/connector/tunnel.cc includes \"app/host/bridge.h\", which app/connector/ may not include" named)
  if(expected STREQUAL "refused" AND (rc EQUAL 0 OR named EQUAL -1))
    message(FATAL_ERROR "${name}: the check let it pass (exit ${rc}): ${out}")
  elseif(expected STREQUAL "passes" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the check refused it: ${out}")
  endif()
endforeach()
