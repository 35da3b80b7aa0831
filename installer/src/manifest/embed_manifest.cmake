# qb_embed_manifest(<out.cpp> <manifest.json> <tool>): a build step that reads the manifest text with
# the installer's reader and generates <out.cpp> holding it; a text that does not read fails the build.
function(qb_embed_manifest out_cpp json tool)
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${tool} ${json} ${out_cpp}
    DEPENDS ${json} ${tool}
    COMMENT "Checking and embedding ${json}"
    VERBATIM)
endfunction()
