# cmake/imgui.cmake — Dear ImGui 1.86 built in the build tree from Debian's source package, with 32-bit
# characters (emoji above U+FFFF), imgui_freetype and its SDL2 and OpenGL 3 back ends from the same tarball.
#
# Debian's own libimgui.a has 16-bit characters, and defining IMGUI_USE_WCHAR32 only in our code breaks its
# ABI, so the library is compiled here. The tarball comes from `apt-get source --download-only imgui` (the
# deb-src entry is added by scripts/install-deps) and is kept under the build tree, so a reconfigure reuses
# it; nothing else is downloaded. Every target that includes imgui.h links brindle_imgui, which carries the
# defines, so all translation units agree on the size of ImWchar.
set(IMGUI_VERSION 1.86)
set(IMGUI_DOWNLOAD_DIR ${CMAKE_BINARY_DIR}/imgui-package CACHE PATH
    "where the Dear ImGui source package is fetched to (and reused from)")
set(IMGUI_SOURCE_DIR ${CMAKE_BINARY_DIR}/imgui-${IMGUI_VERSION})

function(brindle_fetch_imgui_tarball out_var)
  file(GLOB tarballs ${IMGUI_DOWNLOAD_DIR}/imgui_${IMGUI_VERSION}*.orig.tar.*)
  if(NOT tarballs)
    find_program(APT_GET apt-get)
    if(NOT APT_GET)
      message(FATAL_ERROR "apt-get not found: Dear ImGui ${IMGUI_VERSION} is built from Debian's source package; "
                          "run scripts/install-deps on Debian 12")
    endif()
    file(MAKE_DIRECTORY ${IMGUI_DOWNLOAD_DIR})
    message(STATUS "Fetching Debian's Dear ImGui source package into ${IMGUI_DOWNLOAD_DIR}")
    execute_process(COMMAND ${APT_GET} source --download-only imgui
                    WORKING_DIRECTORY ${IMGUI_DOWNLOAD_DIR}
                    RESULT_VARIABLE fetched OUTPUT_VARIABLE fetch_output ERROR_VARIABLE fetch_output)
    file(GLOB tarballs ${IMGUI_DOWNLOAD_DIR}/imgui_${IMGUI_VERSION}*.orig.tar.*)
    if(NOT fetched EQUAL 0 OR NOT tarballs)
      message(FATAL_ERROR "`apt-get source --download-only imgui` gave no Dear ImGui ${IMGUI_VERSION} tarball "
                          "(does apt have the deb-src entry? run scripts/install-deps):\n${fetch_output}")
    endif()
  endif()
  list(GET tarballs 0 tarball)
  set(${out_var} ${tarball} PARENT_SCOPE)
endfunction()

if(NOT EXISTS ${IMGUI_SOURCE_DIR}/imgui.cpp)
  brindle_fetch_imgui_tarball(IMGUI_TARBALL)
  file(ARCHIVE_EXTRACT INPUT ${IMGUI_TARBALL} DESTINATION ${CMAKE_BINARY_DIR})
endif()
set(IMGUI_LIBRARY_SOURCES imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp
    misc/freetype/imgui_freetype.cpp)
set(IMGUI_BACKEND_SOURCES ${IMGUI_SOURCE_DIR}/backends/imgui_impl_sdl.cpp
    ${IMGUI_SOURCE_DIR}/backends/imgui_impl_opengl3.cpp)
foreach(f ${IMGUI_LIBRARY_SOURCES} backends/imgui_impl_sdl.cpp backends/imgui_impl_opengl3.cpp)
  if(NOT EXISTS ${IMGUI_SOURCE_DIR}/${f})
    message(FATAL_ERROR "Dear ImGui source ${f} missing from ${IMGUI_SOURCE_DIR}; delete that folder and "
                        "${IMGUI_DOWNLOAD_DIR}, then run scripts/install-deps and configure again")
  endif()
endforeach()

find_package(Freetype)
if(NOT FREETYPE_FOUND)
  message(FATAL_ERROR "FreeType not found: run scripts/install-deps (libfreetype-dev)")
endif()

list(TRANSFORM IMGUI_LIBRARY_SOURCES PREPEND ${IMGUI_SOURCE_DIR}/)
add_library(brindle_imgui STATIC ${IMGUI_LIBRARY_SOURCES})
# Third-party code: its own warnings are not ours to fix.
target_compile_options(brindle_imgui PRIVATE -w)
target_include_directories(brindle_imgui SYSTEM PUBLIC ${IMGUI_SOURCE_DIR} ${IMGUI_SOURCE_DIR}/misc/freetype)
target_compile_definitions(brindle_imgui PUBLIC IMGUI_USE_WCHAR32)
target_link_libraries(brindle_imgui PUBLIC Freetype::Freetype)
set_target_properties(brindle_imgui PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The back ends are compiled into each executable (they need SDL and GL, which the libraries do not).
set_source_files_properties(${IMGUI_BACKEND_SOURCES} PROPERTIES COMPILE_OPTIONS "-w")
set(IMGUI_BACKEND_INCLUDE_DIR ${IMGUI_SOURCE_DIR}/backends)
