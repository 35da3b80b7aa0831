# Shows that the build checks the compiled-in manifest: the intact text builds, a corrupted copy
# fails the build with the reader's error. Run by CTest with cmake -P.
foreach(v QB_SOURCE_DIR TOOL WORK_DIR GENERATOR CXX)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(READ "${QB_SOURCE_DIR}/installer/src/manifest/default_manifest.json" intact)
file(WRITE "${WORK_DIR}/manifest.json" "${intact}")

execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${QB_SOURCE_DIR}/installer/tests/manifest/embed_check" -B "${WORK_DIR}/build"
          -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DQB_SOURCE_DIR=${QB_SOURCE_DIR}"
          "-DQB_EMBED_MANIFEST_TOOL=${TOOL}" "-DMANIFEST_JSON=${WORK_DIR}/manifest.json"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "configure failed:\n${out}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/build"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "the intact manifest did not build:\n${out}")
endif()

# A wrong type deep inside the text: still well-formed JSON, so only the manifest reader catches it.
string(REPLACE "\"channel\": \"M1+\"" "\"channel\": null" corrupted "${intact}")
if(corrupted STREQUAL intact)
  message(FATAL_ERROR "the corruption did not apply")
endif()
file(WRITE "${WORK_DIR}/manifest.json" "${corrupted}")
file(REMOVE "${WORK_DIR}/build/embedded_manifest_text.cpp")

execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/build"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc)
  message(FATAL_ERROR "the corrupted manifest built:\n${out}")
endif()
if(NOT out MATCHES "embedded manifest is validated at build time: invalid type: null, expected a string at line [0-9]+ column [0-9]+")
  message(FATAL_ERROR "the build failed without the reader's error:\n${out}")
endif()
if(EXISTS "${WORK_DIR}/build/embedded_manifest_text.cpp")
  message(FATAL_ERROR "a generated text was left behind")
endif()
message(STATUS "intact manifest built; corrupted copy failed the build")
