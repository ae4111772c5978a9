# Header-only libraries for the cross compiler through a folder holding only
# their links, so that no Linux system header reaches it. Sets win_inc.
set(win_inc ${CMAKE_BINARY_DIR}/mingw-include)
file(MAKE_DIRECTORY ${win_inc})
foreach(lib boost nlohmann CLI)
  if(NOT EXISTS ${win_inc}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${win_inc}/${lib} SYMBOLIC)
  endif()
endforeach()
