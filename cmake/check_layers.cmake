# Checks that every library of src/ depends only on libraries of its own
# layer or of a lower one (ARCHITECTURE.md, "Layers"), reading the DEPS of
# each qv_library in the packages' CMakeLists.txt.
#
#   cmake -DQV_SOURCE_DIR=<repository> -P cmake/check_layers.cmake
#
# A package's layer is the number its layer folder starts with: the first
# folder under src/ (src/08_storage/systemdb is in layer 8). A folder
# outside a layer folder takes its layer from cmake/layers.txt ("<folder
# under src/> <layer>" a line; the longest listed folder that holds it)
# while that file exists; a package with no layer is an error.
#
# Test support (a library named *_testing*, or one in a folder whose name
# ends in "test") may use any layer, since its stand-ins are servers; no
# other library may depend on it. Fails with every offending dependency.
if(NOT QV_SOURCE_DIR)
  message(FATAL_ERROR "QV_SOURCE_DIR is not set")
endif()

set(table "${QV_SOURCE_DIR}/cmake/layers.txt")
set(known_dirs "")
if(EXISTS "${table}")
  file(STRINGS "${table}" rows REGEX "^[^#]")
  foreach(row IN LISTS rows)
    if(row MATCHES "^([^ ]+) +([0-9]+)$")
      set(layer_of_dir_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
      list(APPEND known_dirs "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

# The layer of a folder under src/, or "" when it has none.
function(qv_layer_of dir out)
  if(dir MATCHES "^0*([0-9]+)_[^/]+(/|$)")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
    return()
  endif()
  set(best "")
  set(best_length 0)
  foreach(known IN LISTS known_dirs)
    string(LENGTH "${known}" length)
    if((dir STREQUAL known OR dir MATCHES "^${known}/") AND length GREATER best_length)
      set(best ${layer_of_dir_${known}})
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE lists RELATIVE "${QV_SOURCE_DIR}/src" "${QV_SOURCE_DIR}/src/*/CMakeLists.txt")
list(SORT lists)
set(libraries "")
set(failures "")
foreach(list_file IN LISTS lists)
  get_filename_component(dir "${list_file}" DIRECTORY)
  file(READ "${QV_SOURCE_DIR}/src/${list_file}" text)
  # Comments may name libraries; drop them (no '#' appears in our strings).
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "qv_library\\([^)]*\\)" calls "${text}")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "^qv_library\\(|\\)$" "" body "${call}")
    string(REGEX REPLACE "[ \t\r\n]+" ";" words "${body}")
    list(FILTER words EXCLUDE REGEX "^$")
    list(GET words 0 name)
    set(deps "")
    set(in_deps FALSE)
    foreach(word IN LISTS words)
      if(word STREQUAL "DEPS")
        set(in_deps TRUE)
      elseif(word STREQUAL "SOURCES")
        set(in_deps FALSE)
      elseif(in_deps AND word MATCHES "^qv_")
        list(APPEND deps "${word}")
      endif()
    endforeach()
    qv_layer_of("${dir}" layer)
    if(layer STREQUAL "")
      list(APPEND failures "${name} (src/${dir}): the folder is in no layer")
      continue()
    endif()
    get_filename_component(leaf "${dir}" NAME)
    if(name MATCHES "_testing" OR leaf MATCHES "test$")
      set(testing_${name} TRUE)
    else()
      set(testing_${name} FALSE)
    endif()
    set(layer_${name} ${layer})
    set(dir_${name} "${dir}")
    set(deps_${name} "${deps}")
    list(APPEND libraries ${name})
  endforeach()
endforeach()

list(LENGTH libraries count)
if(count LESS 10)
  message(FATAL_ERROR "found only ${count} libraries under ${QV_SOURCE_DIR}/src")
endif()

foreach(name IN LISTS libraries)
  foreach(dep IN LISTS deps_${name})
    if(NOT DEFINED layer_${dep})
      continue()  # a library defined outside src/ or not by qv_library
    endif()
    if(testing_${dep} AND NOT testing_${name})
      list(APPEND failures
           "${name} (src/${dir_${name}}) depends on the test support ${dep} (src/${dir_${dep}})")
    elseif(NOT testing_${name} AND layer_${dep} GREATER layer_${name})
      list(APPEND failures
           "${name} (src/${dir_${name}}, layer ${layer_${name}}) depends on ${dep} (src/${dir_${dep}}, layer ${layer_${dep}})")
    endif()
  endforeach()
endforeach()

if(failures)
  list(LENGTH failures n)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${n} dependencies point up:\n  ${text}")
endif()
message(STATUS "${count} libraries, every dependency points down or stays in its layer")
