# What the libFuzzer targets' CMakeLists share. Each is built on its own with clang (its folder as
# the source folder, after its own project() call), or inside the tree with -DQB_BUILD_FUZZERS=ON
# when the whole tree is built with clang. QB_ROOT is the tree's root either way.
if(CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_SOURCE_DIR)
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  set(CMAKE_CXX_EXTENSIONS OFF)
  get_filename_component(QB_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
else()
  set(QB_ROOT "${CMAKE_SOURCE_DIR}")
endif()

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "The fuzz targets need clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++")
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
