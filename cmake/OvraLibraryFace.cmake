# One place for what a shared library of ours shows the process it is loaded
# into: every symbol hidden unless its export macro marks it, the linker's
# version script (MAP) as the last word on what is exported, and calls inside
# the library bound to the library's own functions, so that nothing a host
# defines under one of our names is ever called in their place.
function(ovra_library_face target map)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,-Bsymbolic-functions)
endfunction()

# A library compiled once (OBJECTS, an OBJECT library) and linked twice: NAME,
# the shared library with its face (MAP), and NAME_static, a static copy of
# the same objects for images that use what the face does not show. LIBS are
# what the objects need at link time. The objects are compiled as the shared
# library wants them (position-independent, hidden unless marked).
function(ovra_library_images name objects map)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  set_target_properties(${objects} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  add_library(${name} SHARED)
  add_library(${name}_static STATIC)
  foreach(t ${name} ${name}_static)
    target_link_libraries(${t} PUBLIC ${objects} PRIVATE ${L_LIBS})
  endforeach()
  ovra_library_face(${name} ${map})
  if(NOT OVRA_SANITIZE)
    # Proof that it needs nothing but LIBS at link time. (Clang's sanitizers
    # leave their run time to the executable, so not in those builds.)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# An executable that checks or measures the inside of the repository client
# and pyxlite: it links their static copies, and never their shared ones,
# so that its image holds one copy of each. The names pyxlite and
# pyxlite_repository it links (call this after its last link) stand for the
# static copies; what serves both kinds of image (the publisher, the test
# kits) links pyxlite_image and pyxlite_repository_image, which follow the
# image being linked.
function(ovra_static_image target)
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(libs)
    list(TRANSFORM libs REPLACE "^(pyxlite|pyxlite_repository)$" "\\1_static")
    set_target_properties(${target} PROPERTIES LINK_LIBRARIES "${libs}")
  endif()
  set_target_properties(${target} PROPERTIES OVRA_STATIC_IMAGE ON)
  target_link_libraries(${target} PRIVATE pyxlite_static pyxlite_repository_static)
endfunction()

# Every executable of the current folder as ovra_static_image().
function(ovra_static_images_here)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      ovra_static_image(${t})
    endif()
  endforeach()
endfunction()
