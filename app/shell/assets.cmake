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
          -DSTAMP=${_tw_frontend_stamp} -DSERVICE_ADDRESS=${TESSELWICK_SERVICE_URL}
          -DSITE_ADDRESS=${TESSELWICK_SITE_URL} -P ${CMAKE_CURRENT_LIST_DIR}/assets_frontend.cmake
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
set_source_files_properties(${_tw_assets_cc} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
