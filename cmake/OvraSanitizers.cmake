# Sanitizer builds apply to every target, so the whole process is instrumented.
if(OVRA_SANITIZE)
  string(REPLACE ";" "," _ovra_san "${OVRA_SANITIZE}")
  add_compile_options(-fsanitize=${_ovra_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_ovra_san})
  if("thread" IN_LIST OVRA_SANITIZE)
    add_compile_definitions(OVRA_TSAN=1)
  endif()
endif()
