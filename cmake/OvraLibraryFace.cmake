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
