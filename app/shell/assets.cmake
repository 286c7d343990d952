# The embedded front end: build app/frontend (or take its fresh dist/) and pack every file as a
# brotli stream into generated C++ (the runtime's assets.h reads it).
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/assets_pack ${CMAKE_CURRENT_BINARY_DIR}/assets_pack)

set(_tw_frontend_dir ${PROJECT_SOURCE_DIR}/app/frontend)
set(_tw_frontend_out ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist)
set(_tw_frontend_stamp ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist.stamp)
set(_tw_assets_cc ${CMAKE_CURRENT_BINARY_DIR}/generated/app/shell/assets_generated.cc)
file(GLOB_RECURSE _tw_frontend_inputs CONFIGURE_DEPENDS
     ${_tw_frontend_dir}/src/* ${_tw_frontend_dir}/public/*)
list(FILTER _tw_frontend_inputs EXCLUDE REGEX "\\.test\\.tsx?$")
foreach(f index.html package.json package-lock.json vite.config.ts tsconfig.json)
  if(EXISTS ${_tw_frontend_dir}/${f})
    list(APPEND _tw_frontend_inputs ${_tw_frontend_dir}/${f})
  endif()
endforeach()

add_custom_command(
  OUTPUT ${_tw_frontend_stamp}
  COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${_tw_frontend_dir} -DOUT_DIR=${_tw_frontend_out}
          -DSTAMP=${_tw_frontend_stamp} -DIDENTIFIER=${TESSELWICK_APP_IDENTIFIER}
          -DSERVICE_ADDRESS=${TESSELWICK_SERVICE_URL} -DSITE_ADDRESS=${TESSELWICK_SITE_URL}
          -P ${CMAKE_CURRENT_LIST_DIR}/assets_frontend.cmake
  DEPENDS ${_tw_frontend_inputs} ${CMAKE_CURRENT_LIST_DIR}/assets_frontend.cmake
  COMMENT "Building the front end"
  USES_TERMINAL VERBATIM)
add_custom_command(
  OUTPUT ${_tw_assets_cc}
  COMMAND ${TESSELWICK_ASSETS_PACK} ${_tw_frontend_out} ${_tw_assets_cc}
  DEPENDS tw_assets_pack ${TESSELWICK_ASSETS_PACK} ${_tw_frontend_stamp}
  COMMENT "Packing the front end into the program"
  VERBATIM)
target_sources(tw_shell PRIVATE ${_tw_assets_cc})
# Each file is one long literal; every compiler we use takes literals of any length.
set_source_files_properties(${_tw_assets_cc} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings
                                             SKIP_UNITY_BUILD_INCLUSION ON)

# The page a build embeds asks the service its identifier selects: this build's own embedded
# front end, and one built here for the other identifier, each served to a browser.
if(TESSELWICK_TESTS AND NOT WIN32)
  foreach(_tw_case own other)
    if(_tw_case STREQUAL own)
      set(_tw_identifier ${TESSELWICK_APP_IDENTIFIER})
      set(_tw_out ${_tw_frontend_out})
    elseif(TESSELWICK_APP_IDENTIFIER STREQUAL "local.tesselwick.vorra")
      set(_tw_identifier com.tesselwick.vorra)
      set(_tw_out ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist-release)
    else()
      set(_tw_identifier local.tesselwick.vorra)
      set(_tw_out ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist-development)
    endif()
    add_test(NAME tw_embedded_page_service_${_tw_identifier}
             COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${_tw_frontend_dir} -DOUT_DIR=${_tw_out}
                     -DIDENTIFIER=${_tw_identifier} -DSERVICE_ADDRESS=${TESSELWICK_SERVICE_URL}
                     -DSITE_ADDRESS=${TESSELWICK_SITE_URL} -DBUILD=$<STREQUAL:${_tw_case},other>
                     -P ${CMAKE_CURRENT_LIST_DIR}/assets_service_test.cmake)
    set_tests_properties(tw_embedded_page_service_${_tw_identifier} PROPERTIES LABELS e2e)
  endforeach()
endif()
