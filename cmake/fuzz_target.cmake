# What the libFuzzer targets' CMakeLists share. Each is built on its own with clang (its folder as
# the source folder, after its own project() call), or inside the tree with -DQB_BUILD_FUZZERS=ON
# when the whole tree is built with clang. QB_ROOT is the tree's root either way.
# How to build and run them: tests/sanitizers/README.md.
include_guard(GLOBAL)

if(NOT CMAKE_CXX_STANDARD)
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  set(CMAKE_CXX_EXTENSIONS OFF)
endif()
get_filename_component(QB_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# The targets use C++20 library parts (std::source_location, aggregate emplace_back) that clang
# has only from 16 on, and libFuzzer's runtime, which Debian ships apart from the compiler.
set(QB_FUZZ_COMPILER_NEEDED
    "The fuzz targets need clang 16 or newer with its libFuzzer runtime; on Debian 12: apt-get install clang-19 libclang-rt-19-dev, then configure with -DCMAKE_CXX_COMPILER=clang++-19 (see tests/sanitizers/README.md)")
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "${QB_FUZZ_COMPILER_NEEDED}. This build's compiler: ${CMAKE_CXX_COMPILER_ID} "
                      "${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER}).")
endif()
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer,address,undefined")
check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
]] QB_FUZZ_RUNTIME_LINKS)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT QB_FUZZ_RUNTIME_LINKS)
  message(FATAL_ERROR "${QB_FUZZ_COMPILER_NEEDED}. ${CMAKE_CXX_COMPILER} cannot link a libFuzzer program "
                      "(its runtime is missing).")
endif()

# base/text compares tokens with OpenSSL's constant-time compare, so every target links libcrypto.
find_package(OpenSSL 3 REQUIRED)

# qb_fuzz_target(name SOURCES ... LIBS ...): a libFuzzer program under ASan and UBSan.
function(qb_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${QB_ROOT})
  target_link_libraries(${name} PRIVATE ${F_LIBS} OpenSSL::Crypto)
  target_compile_options(${name} PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
