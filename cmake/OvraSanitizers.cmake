# Sanitizer builds apply to every target, so the whole process is instrumented.
if(OVRA_SANITIZE)
  string(REPLACE ";" "," _ovra_san "${OVRA_SANITIZE}")
  add_compile_options(-fsanitize=${_ovra_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_ovra_san})
  if("undefined" IN_LIST OVRA_SANITIZE)
    # Hosts may implement interfaces in C with hand-made method tables, which
    # the binary interface allows; UBSan's vptr check would report every call
    # into them for want of C++ type information.
    add_compile_options(-fno-sanitize=vptr)
  endif()
  # Objects bound to one thread check it here too (see sync/OvraThreadChecker.h).
  add_compile_definitions(OVRA_THREAD_CHECKS=1)
  if("thread" IN_LIST OVRA_SANITIZE)
    add_compile_definitions(OVRA_TSAN=1)
  endif()
endif()
