# Root and the plain user who owns a source tree each build the tests in a
# folder of their own (CMakePresets.json puts them under build/test$HOME), so
# that neither meets files of the other's it may not replace. When root
# builds first, cmake has just made the folders on the way to root's build
# (build/, build/test/) as root; they go to the tree's owner, who makes
# their own builds beside root's in them.
function(fshelper_give_shared_build_folders_to_tree_owner)
  execute_process(COMMAND id -u OUTPUT_VARIABLE builder OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND stat -c %u:%g ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE tree_owner
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT builder STREQUAL "0" OR NOT tree_owner MATCHES "^[1-9][0-9]*:[0-9]+$")
    return()
  endif()
  cmake_path(GET CMAKE_BINARY_DIR PARENT_PATH folder)
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${folder}" NORMALIZE inside)
  while(inside AND NOT folder STREQUAL CMAKE_SOURCE_DIR)
    execute_process(COMMAND stat -c %u ${folder} OUTPUT_VARIABLE folder_owner OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(folder_owner STREQUAL "0")
      execute_process(COMMAND chown ${tree_owner} ${folder} ERROR_QUIET)
    endif()
    cmake_path(GET folder PARENT_PATH folder)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${folder}" NORMALIZE inside)
  endwhile()
endfunction()

if(CMAKE_HOST_UNIX)
  fshelper_give_shared_build_folders_to_tree_owner()
endif()
