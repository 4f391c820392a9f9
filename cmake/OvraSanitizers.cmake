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
  # Objects bound to one thread check it here too (see ovrasync/sync/OvraThreadChecker.h).
  add_compile_definitions(OVRA_THREAD_CHECKS=1)
  if("thread" IN_LIST OVRA_SANITIZE)
    add_compile_definitions(OVRA_TSAN=1)
  endif()
endif()

# The tests' own code in a sanitizer build: -Og in place of the build type's
# -O2. The sanitizers instrument it as fully (more so: fewer accesses are
# optimised away), and GCC's -O2 code generation of the test bodies under
# instrumentation is most of these builds' time. What the tests run against
# (the libraries, the tool) keeps the build type's flags; the plain build runs
# the tests' code at -O2. Called by tests/CMakeLists.txt for its folder.
function(ovra_sanitized_test_code)
  if(OVRA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Og>)
  endif()
endfunction()
