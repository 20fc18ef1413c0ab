# Renders the file-type icons to PNG at build time:
#   cmake -DRSVG=<rsvg-convert> -DOUT=<dir> -DLIST=<file> -P render_icons.cmake
# LIST holds one "<stem>=<svg path>" line per drawing; each becomes
# <OUT>/<size>/<stem>.png in the sizes 24, 64 and 128.
file(STRINGS ${LIST} pairs)
foreach(pair IN LISTS pairs)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} stem)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 svg)
  foreach(size 24 64 128)
    file(MAKE_DIRECTORY ${OUT}/${size})
    execute_process(
      COMMAND ${RSVG} --width=${size} --height=${size} --keep-aspect-ratio
              --output=${OUT}/${size}/${stem}.png ${svg}
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Could not render ${svg} at ${size} px")
    endif()
  endforeach()
endforeach()
