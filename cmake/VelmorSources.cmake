# Collects a folder's sources and keeps only those of this operating system:
# `thing.cpp` is shared, `thing_linux.cpp` / `thing_posix.cpp` are Linux-only, `thing_win.cpp` is
# Windows-only. The build picks the files so the code needs no #ifdef blocks.
function(velmor_collect_sources out_var dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(kept "")
  foreach(f IN LISTS all)
    if(f MATCHES "_win\\.cpp$")
      if(WIN32)
        list(APPEND kept ${f})
      endif()
    elseif(f MATCHES "_(linux|posix)\\.cpp$")
      if(NOT WIN32)
        list(APPEND kept ${f})
      endif()
    else()
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()

# A static library from a folder's sources (an interface library while the folder has none yet).
function(velmor_library name dir)
  velmor_collect_sources(srcs ${dir}/src)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${dir}/include)
    velmor_batch_sources(${name})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir}/include)
    set(scope INTERFACE)
  endif()
  set_property(TARGET ${name} PROPERTY VELMOR_SCOPE ${scope})
endfunction()

# The libraries and the tests compile in batches of their sources, one translation unit a batch:
# the heavy headers (Asio, nlohmann-json, GoogleTest, cpp-httplib, GLib) and the templates the
# files share are then read and instantiated once a batch rather than once a file. Names at file
# scope must therefore differ between the files of one target. A batched file is no longer the
# main file, so GCC's subobject-linkage warning (meant for headers) would flag the files' own
# anonymous types.
option(VELMOR_BATCH_SOURCES "Compile the libraries' and the tests' sources in batches" ON)
function(velmor_batch_sources target)
  if(VELMOR_BATCH_SOURCES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()
