# The public headers are exactly the umbrella header lib/vornet.hpp and what it includes; every
# other header under lib/ is private. They are staged as links under
# <build>/include/vornet/, the only include directory that targets linking `vornet` see, and
# installed under <prefix>/include/vornet/. Public headers include each other by relative
# paths ("mgr.hpp", "../util/mbuf.hpp"), which hold in the tree, the staging and the install.
set(VN_PUBLIC_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lib/vornet.hpp)

file(STRINGS ${PROJECT_SOURCE_DIR}/lib/vornet.hpp vn_umbrella_lines
     REGEX "^#include \"[a-z0-9_]+/[a-z0-9_]+\\.hpp\"")
set(VN_PUBLIC_HEADERS vornet.hpp)
foreach(line ${vn_umbrella_lines})
  string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
  list(APPEND VN_PUBLIC_HEADERS ${header})
endforeach()

# Staged afresh at every configure, so a header that left the umbrella leaves the staging too.
file(REMOVE_RECURSE ${VN_PUBLIC_INCLUDE_DIR}/vornet)
foreach(header ${VN_PUBLIC_HEADERS})
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/lib/${header})
    message(FATAL_ERROR "lib/vornet.hpp includes ${header}, which does not exist")
  endif()
  get_filename_component(dir ${VN_PUBLIC_INCLUDE_DIR}/vornet/${header} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/lib/${header} ${VN_PUBLIC_INCLUDE_DIR}/vornet/${header}
       SYMBOLIC)
endforeach()
