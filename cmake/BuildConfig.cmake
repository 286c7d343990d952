# The values of the build, checked here and handed to the code through one generated header.

set(TESSELWICK_SERVICE_URL "https://api.tesselwick.com" CACHE STRING
    "Service address of the release identifier: https://host[:port], no path")
set(TESSELWICK_DEVELOPMENT_SERVICE_URL "http://localhost:42337" CACHE STRING
    "Service address of the development identifier: http://host[:port] on this machine, no path")
if(NOT TESSELWICK_SERVICE_URL MATCHES "^https://[^/?#]+$")
  message(FATAL_ERROR "TESSELWICK_SERVICE_URL must be https://host[:port] without a path")
endif()
if(NOT TESSELWICK_DEVELOPMENT_SERVICE_URL MATCHES "^http://[^/?#]+$")
  message(FATAL_ERROR "TESSELWICK_DEVELOPMENT_SERVICE_URL must be http://host[:port] without a path")
endif()
set(TESSELWICK_APP_IDENTIFIER "com.tesselwick.vorra" CACHE STRING
    "Application identifier: com.tesselwick.vorra (release) or local.tesselwick.vorra (development)")
set_property(CACHE TESSELWICK_APP_IDENTIFIER PROPERTY STRINGS com.tesselwick.vorra
             local.tesselwick.vorra)
if(NOT TESSELWICK_APP_IDENTIFIER MATCHES "^(com|local)\\.tesselwick\\.vorra$")
  message(FATAL_ERROR "Unsupported Tesselwick application identifier: ${TESSELWICK_APP_IDENTIFIER}")
endif()
set(TESSELWICK_SITE_URL "https://tesselwick.com" CACHE STRING
    "Public web site address: https://host[:port], no path")
if(NOT TESSELWICK_SITE_URL MATCHES "^https://[^/?#]+$")
  message(FATAL_ERROR "TESSELWICK_SITE_URL must be https://host[:port] without a path")
endif()
# The endpoint lives under the service the identifier selects; only development builds may use
# plain HTTP, and then only to this machine.
if(TESSELWICK_APP_IDENTIFIER STREQUAL "local.tesselwick.vorra")
  set(_tw_update_default "${TESSELWICK_DEVELOPMENT_SERVICE_URL}/vorra/updater")
  set(_tw_update_rule "^(https://[^/?#]+|http://(localhost|127\\.0\\.0\\.1|\\[::1\\])(:[0-9]+)?)/")
else()
  set(_tw_update_default "${TESSELWICK_SERVICE_URL}/vorra/updater")
  set(_tw_update_rule "^https://[^/?#]+/")
endif()
set(TESSELWICK_UPDATE_ENDPOINT "${_tw_update_default}" CACHE STRING "The updater's one endpoint")
if(NOT TESSELWICK_UPDATE_ENDPOINT MATCHES "${_tw_update_rule}")
  message(FATAL_ERROR "TESSELWICK_UPDATE_ENDPOINT must be an https address (development builds: "
                      "or http to this machine)")
endif()
# The default verifies nothing anyone can sign (its secret half was never kept): release
# builds set the real key.
set(TESSELWICK_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUFEMERBNDNGQzRFMUUyNgpSV1FtSGs3OFE5clE2blBmaklUNEVpQjZxTzViZXRuYWg4amRBZWpHNU9IcmEvWm9pZnRleVdkVwo="
    CACHE STRING "Updater public key: base64 of a minisign public-key file (152 characters)")
string(LENGTH "${TESSELWICK_UPDATER_PUBKEY}" _tw_pubkey_length)
if(NOT _tw_pubkey_length EQUAL 152 OR NOT TESSELWICK_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "TESSELWICK_UPDATER_PUBKEY must be 152 characters of base64")
endif()
if(TESSELWICK_APP_IDENTIFIER STREQUAL "com.tesselwick.vorra")
  set(TESSELWICK_SHELL_SERVICE_ADDRESS "${TESSELWICK_SERVICE_URL}")
else()
  set(TESSELWICK_SHELL_SERVICE_ADDRESS "${TESSELWICK_DEVELOPMENT_SERVICE_URL}")
endif()

set(_tw_generated ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.h.in ${_tw_generated}/build_config.h @ONLY)
add_library(tesselwick_build_config INTERFACE)
target_include_directories(tesselwick_build_config INTERFACE ${_tw_generated})
