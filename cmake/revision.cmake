# Writes the "revision" asset: the 12-digit source revision and a newline.
# Outside a git checkout (a source tarball) the revision is unknown and
# written as twelve zeros, which no real commit abbreviates to.
execute_process(COMMAND git -C ${SRC} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE rev ERROR_QUIET RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "000000000000")
endif()
string(SUBSTRING "${rev}000000000000" 0 12 rev)
set(content "${rev}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
