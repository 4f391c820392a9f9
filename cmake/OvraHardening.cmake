# The hardening Debian builds its packages with (dpkg-buildflags with
# hardening=+all): stack protector, fortified libc calls, format checks, and
# a read-only relocation table bound at start (RELRO + BIND_NOW). On by
# default for every target, so that the tree that is tested is the tree
# that is packaged.
option(OVRA_HARDENING "Build with Debian's hardening flags" ON)
if(OVRA_HARDENING AND NOT MSVC)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|amd64|AMD64")
    add_compile_options(-fcf-protection)
  endif()
  # The fortified calls need the optimiser, and the sanitizers replace the
  # same calls with their own checked ones.
  if(NOT OVRA_SANITIZE)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
