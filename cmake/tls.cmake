# TLS through OpenSSL 3. VN_TLS is AUTO (the default: on when OpenSSL 3 is found), ON (OpenSSL
# 3 is required) or OFF (no TLS: every TLS function fails with "ssl is disabled", and so do
# https:// and wss:// URLs). VN_TLS_ENABLED tells the rest of the build which one it got.
set(VN_TLS AUTO CACHE STRING "TLS through OpenSSL 3: AUTO (where found), ON or OFF")
set_property(CACHE VN_TLS PROPERTY STRINGS AUTO ON OFF)

set(VN_TLS_ENABLED OFF)
if(VN_TLS STREQUAL "AUTO")
  find_package(OpenSSL 3.0 QUIET)
  if(OPENSSL_FOUND)
    set(VN_TLS_ENABLED ON)
  endif()
elseif(VN_TLS)
  find_package(OpenSSL 3.0)
  if(NOT OPENSSL_FOUND)
    message(FATAL_ERROR "VN_TLS is ON but OpenSSL 3 was not found: install its development "
                        "files (Debian: libssl-dev), or configure with -DVN_TLS=OFF")
  endif()
  set(VN_TLS_ENABLED ON)
endif()

if(VN_TLS_ENABLED)
  message(STATUS "Vornet: TLS on, OpenSSL ${OPENSSL_VERSION}")
elseif(VN_TLS STREQUAL "AUTO")
  message(WARNING "Vornet: TLS off, OpenSSL 3 was not found (Debian: libssl-dev); https:// and "
                 "wss:// URLs fail with \"ssl is disabled\"")
else()
  message(STATUS "Vornet: TLS off (VN_TLS=${VN_TLS}); https:// and wss:// URLs fail with "
                 "\"ssl is disabled\"")
endif()
