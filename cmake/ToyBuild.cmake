# How every target of this project is compiled: language level, warnings,
# sanitizers and the header-only libraries. Included once, from the top.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(NOT multi_config AND NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING
      "Debug, Release, RelWithDebInfo, MinSizeRel (or None: only the flags given)" FORCE)
endif()

# Our own builds (scripts/, CI) turn warnings into errors; a user's or a
# packager's build with another compiler release only sees them.
option(TOY_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(CMAKE_COMPILE_WARNING_AS_ERROR ${TOY_WARNINGS_AS_ERRORS})

set(TOY_SANITIZE "" CACHE STRING
    "Sanitizers to build with, as for -fsanitize= (address,undefined or thread); empty for none")

# Put before every test's name, to tell apart the builds that one CTest run
# covers (scripts/test.sh).
set(TOY_TEST_PREFIX "" CACHE STRING "Prefix of every test's name")

add_compile_options(-Wall -Wextra)
# The generator must give the same doubles on every build: no contraction
# into fused multiply-adds, no fast-math.
add_compile_options(-ffp-contract=off -fno-fast-math)

if(TOY_SANITIZE)
  # A report fails the test that caused it instead of scrolling past: UBSan's
  # stop the process as ASan's do, TSan's make it exit non-zero at its end.
  add_compile_options(-fsanitize=${TOY_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TOY_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND TOY_SANITIZE MATCHES "undefined")
    # clang 14 cannot emit the function-type check's prologue data for
    # coroutines ("Cannot represent a difference across sections"); the check
    # is about calls through mistyped function pointers, which we do not make.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# Header-only libraries, as imported targets so that their headers are
# system headers wherever they are installed: their own warnings are not ours.
find_package(Boost 1.74 REQUIRED)

# Asio's configuration is a set of macros that its headers otherwise work out
# for themselves, some from what the standard headers read before them have
# defined: Asio 1.22 frees its coroutine frames with free() or with operator
# delete depending on whether a libstdc++ header came first. Two units that
# decide differently give one inline function two definitions, and the
# program frees memory with the wrong call. So the whole configuration is set
# here, the same for every unit of every target, whatever it includes first
# (tests/runtime/asio_config_check.cpp fails to build if it is not).
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
# g++ 12 and clang 14 turn coroutines on with C++20 alone.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Asio 1.22 looks for clang's coroutines in <experimental/coroutine>, which
  # libstdc++ does not have; clang 14 has C++20's <coroutine>.
  add_compile_definitions(ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(Asio::asio INTERFACE IMPORTED)
set_target_properties(Asio::asio PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ASIO_INCLUDE_DIR}")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TOY_SANITIZE MATCHES "thread")
  # g++ warns in every file that posts a handler that TSan does not model the
  # fences Asio puts around running it. Those fences are not what orders a
  # handler after its posting (the io_context's locked queue does, or the
  # handler runs inline on the loop's own thread), and TSan sees what does.
  # Our own code has no fences, so the warning is off where Asio is used.
  target_compile_options(Asio::asio INTERFACE -Wno-tsan)
endif()

# Links each listed header of the current source folder into `root`, under
# `folder`.
function(_toy_link_headers root folder)
  foreach(header ${ARGN})
    set(link "${root}/${folder}/${header}")
    get_filename_component(dir "${link}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    if(NOT EXISTS "${link}")
      file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}/${header}" "${link}" SYMBOLIC)
    endif()
  endforeach()
endfunction()

# Makes the listed headers of the source folder `folder` (for example "wire"
# or "ble/bluez") visible to `target` and to whoever links it, and nothing
# else of the tree: a folder of the target's own under the build tree holds
# links to exactly those headers, so that "wire/value.h" resolves for a target
# that links wire while "device/common.h" does not.
function(toy_headers target folder)
  set(root "${PROJECT_BINARY_DIR}/include/${target}")
  _toy_link_headers("${root}" "${folder}" ${ARGN})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()

# The same for headers that only the target's own sources see (its internal
# headers): not passed on to whoever links it.
function(toy_private_headers target folder)
  set(root "${PROJECT_BINARY_DIR}/include-private/${target}")
  _toy_link_headers("${root}" "${folder}" ${ARGN})
  target_include_directories(${target} PRIVATE "${root}")
endfunction()
