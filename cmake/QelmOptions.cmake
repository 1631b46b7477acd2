# Build settings shared by every target of the project.

option(QELM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QELM_TSAN "Build with ThreadSanitizer" OFF)
option(QELM_WERROR "Treat compiler warnings as errors" ON)
option(QELM_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
# Line tables are enough for the sanitizers' reports and cost a quarter less to compile.
option(QELM_LINE_TABLES "Debug information as line tables only" OFF)
set(QELM_SKF_LIBRARY "" CACHE FILEPATH
    "A vendor SKF shared library to link instead of the project's software token")

if(QELM_LINE_TABLES)
  # Comes after the build type's -g on the command line, so it wins.
  add_compile_options(-g1)
endif()
if(QELM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QELM_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Warnings for the project's own code (generated code gets none of these).
function(qelm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2)
  # clang (used for the fuzz builds) spells the local-shadowing warning differently.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wshadow-uncaptured-local)
  else()
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(QELM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(QELM_SANITIZE OR QELM_TSAN)
    # The sanitizers' instrumentation makes GCC's flow analysis report
    # uninitialised uses inside the standard library (std::regex, std::function)
    # that the normal build does not see.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
