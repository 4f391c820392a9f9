# One place for compiler warnings: every target of ours calls ovra_set_warnings().
function(ovra_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${OVRA_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wshadow=local>
      $<$<BOOL:${OVRA_WERROR}>:-Werror>)
  endif()
endfunction()
