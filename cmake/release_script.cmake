# The release form of the bridge script: page/bridge.js without its debugging surface, the lines
# from a line "// debug-only:begin" to a line "// debug-only:end" (both included). Test builds
# embed the script unchanged.
#
# Included, it defines release_script(IN OUT); run with `cmake -DIN=... -DOUT=... -P` it writes
# the release form of IN to OUT.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

function(release_script in out)
  file(READ "${in}" text)
  set(begin_re "\n[ \t]*// debug-only:begin[ \t]*\n")
  set(end_re "\n[ \t]*// debug-only:end[ \t]*\n")
  set(kept "")
  while(TRUE)
    string(REGEX MATCH "${begin_re}" begin_line "${text}")
    if(begin_line STREQUAL "")
      break()
    endif()
    string(FIND "${text}" "${begin_line}" begin_at)
    string(SUBSTRING "${text}" 0 ${begin_at} head)
    math(EXPR after_begin "${begin_at} + 1")
    string(SUBSTRING "${text}" ${after_begin} -1 rest)
    string(REGEX MATCH "${end_re}" end_line "${rest}")
    if(end_line STREQUAL "")
      message(FATAL_ERROR "${in}: a debug-only section is not closed")
    endif()
    string(FIND "${rest}" "${end_line}" end_at)
    string(LENGTH "${end_line}" end_len)
    # Keep the line feed that ends the section so the next line stays on a line of its own.
    math(EXPR tail_at "${end_at} + ${end_len} - 1")
    string(SUBSTRING "${rest}" ${tail_at} -1 text)
    string(APPEND kept "${head}")
  endwhile()
  string(APPEND kept "${text}")
  if(kept MATCHES "${end_re}")
    message(FATAL_ERROR "${in}: a debug-only section ends without a beginning")
  endif()
  file(WRITE "${out}.tmp" "${kept}")
  file(RENAME "${out}.tmp" "${out}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  release_script("${IN}" "${OUT}")
endif()
