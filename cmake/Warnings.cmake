# One warning set for every target of ours; CI turns them into errors.
function(velmora_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion -Wno-missing-field-initializers)
  # Clang checks the locking annotations (core/util/ThreadSafety.h); the ThreadSanitizer build
  # fails on what it finds even where warnings are not errors.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
    if(VELMORA_TSAN)
      target_compile_options(${target} PRIVATE -Werror=thread-safety)
    endif()
  endif()
  if(VELMORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Sources of a folder for this platform: foo_linux.cpp on Linux, foo_macos.cpp/.mm on macOS.
function(velmora_platform_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.mm")
  if(APPLE)
    list(FILTER all EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER all EXCLUDE REGEX "_macos\\.(cpp|mm)$")
  endif()
  set(${out} ${all} PARENT_SCOPE)
endfunction()
