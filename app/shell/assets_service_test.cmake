# cmake -P: the front end in OUT_DIR (built there first when BUILD is true, as a build with
# IDENTIFIER would embed it) served to a browser, whose page must ask the service that identifier
# selects for the account's session.
if(BUILD)
  include(${CMAKE_CURRENT_LIST_DIR}/assets_frontend.cmake)
endif()
if(IDENTIFIER STREQUAL "local.tesselwick.vorra")
  set(expected http://localhost:42337)
else()
  set(expected ${SERVICE_ADDRESS})
endif()
find_program(NPX npx REQUIRED)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TESSELWICK_EMBEDDED_DIST=${OUT_DIR}
          TESSELWICK_EMBEDDED_SERVICE=${expected}
          ${NPX} vitest run --project browser tests/browser/embedded-service.test.ts
  WORKING_DIRECTORY ${FRONTEND_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page built for ${IDENTIFIER} did not ask ${expected}")
endif()
