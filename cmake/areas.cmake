# The library's areas. Each folder lib/<area>/ becomes a static library vornet_<area>, which
# links the areas it builds on; the library `vornet` is made of their objects. Tests, fuzz
# targets and benchmarks link an area's library, so a program pulls in only the objects it
# uses.

# What each area builds on, by the order in README.md's Layout (a new area adds its line here
# and its place there). tests/layering_test.py checks these lines against that order: core's
# dns and http's ws go against it, and stay only as long as the includes that need them
# (tests/layering_allowed.txt).
set(VN_USES_util)
set(VN_USES_dns util core)
set(VN_USES_core util dns)
set(VN_USES_http util core ws)
set(VN_USES_ws util core http)
set(VN_USES_mqtt util core)

set(VN_AREAS)
foreach(area util dns core http ws mqtt)
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lib/${area}/*.cpp)
  if(srcs)
    add_library(vornet_${area} STATIC ${srcs})
    # The sources address each other's headers as "<area>/<name>.hpp", private ones included.
    target_include_directories(vornet_${area} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
    if(BUILD_SHARED_LIBS)
      set_target_properties(vornet_${area} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
    list(APPEND VN_AREAS ${area})
  endif()
endforeach()
foreach(area ${VN_AREAS})
  foreach(used ${VN_USES_${area}})
    if(TARGET vornet_${used})
      target_link_libraries(vornet_${area} PUBLIC vornet_${used})
    endif()
  endforeach()
endforeach()

# TLS lives in the core (lib/core/tls_*.cpp); its engine is compiled only with OpenSSL, and
# lib/core/tls_off.cpp otherwise.
if(VN_TLS_ENABLED)
  target_compile_definitions(vornet_core PRIVATE VN_TLS_OPENSSL=1)
  target_link_libraries(vornet_core PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()

# Links a program of the tree (a test, a fuzz target, a benchmark) with an area and what that
# area builds on; "app" stands for every area.
function(vn_link_layers target area)
  if(area STREQUAL "app")
    foreach(a ${VN_AREAS})
      target_link_libraries(${target} PRIVATE vornet_${a})
    endforeach()
  elseif(TARGET vornet_${area})
    target_link_libraries(${target} PRIVATE vornet_${area})
  endif()
endfunction()
