# The layers of the product's libraries, top to bottom. A library may link
# only libraries of the layers below its own: never one of its own layer,
# never one above. twk_check_layers() fails the configure step when a
# library breaks this, or when a library made by twk_add_library() is
# missing from the table.
#
# Top to bottom: the service assembles the node; the node (controller, host
# node, desktop node, with the desktop front end beside them) drives the
# cloud link client, which hands the cloud's file requests to the file
# service; both work on the resource tree, which uses the bottom libraries.
set(TWK_LAYERS
  "service: daemon"
  "ipc: ipc"
  "node: desktopnode"
  "node parts: controller hostnode desktop"
  "node records: state settings"
  "cloud link client: cloudlink"
  "file service: fileservice"
  "resources: resources"
  "bottom: previews store logging link activity"
  "config: config")

function(_twk_layer_of library out_index out_name)
  set(index 0)
  foreach(layer IN LISTS TWK_LAYERS)
    string(REGEX MATCH "^([^:]+):(.*)$" _ "${layer}")
    set(name "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "[ \t]+" ";" members "${CMAKE_MATCH_2}")
    if(library IN_LIST members)
      set(${out_index} ${index} PARENT_SCOPE)
      set(${out_name} "${name}" PARENT_SCOPE)
      return()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out_index} -1 PARENT_SCOPE)
  set(${out_name} "" PARENT_SCOPE)
endfunction()

# The libraries of the layers below layer number @p index, for the message.
function(_twk_layers_below index out)
  set(result "")
  set(i 0)
  foreach(layer IN LISTS TWK_LAYERS)
    if(i GREATER index)
      string(REGEX MATCH "^[^:]+:(.*)$" _ "${layer}")
      string(REGEX REPLACE "[ \t]+" ";" members "${CMAKE_MATCH_1}")
      foreach(member IN LISTS members)
        if(member)
          list(APPEND result "twk::${member}")
        endif()
      endforeach()
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  list(JOIN result ", " result)
  if(result STREQUAL "")
    set(result "nothing of the project")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(twk_check_layers)
  get_property(libraries GLOBAL PROPERTY TWK_LIBRARIES)
  foreach(library IN LISTS libraries)
    _twk_layer_of(${library} index layer)
    if(index EQUAL -1)
      message(FATAL_ERROR "Layer check: the library ${library} has no layer; add it to TWK_LAYERS in cmake/TwkLayers.cmake")
    endif()
    get_target_property(links twk_${library} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(NOT link MATCHES "^twk(::|_)(.+)$")
        continue()
      endif()
      set(other ${CMAKE_MATCH_2})
      _twk_layer_of(${other} other_index other_layer)
      if(other_index EQUAL -1)
        message(FATAL_ERROR "Layer check: twk::${library} links ${link}, which has no layer in cmake/TwkLayers.cmake")
      endif()
      if(NOT other_index GREATER index)
        _twk_layers_below(${index} allowed)
        message(FATAL_ERROR
          "Layer check: twk::${library} (layer \"${layer}\") links twk::${other} (layer \"${other_layer}\"), "
          "which is not below it. It may link only: ${allowed}. "
          "Move the code to the right layer, or change the table in cmake/TwkLayers.cmake.")
      endif()
    endforeach()
  endforeach()
endfunction()
