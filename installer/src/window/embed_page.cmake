# qb_embed_page(<out.cpp> <folder> <function>): generates <out.cpp> defining
# `installer::PageAssets installer::<function>()` with every page file of <folder> (html, js, css,
# woff2, svg, png, json) taken in whole at build time, keyed by "/<relative path>".
function(qb_embed_page out_cpp folder function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
    "${folder}/*.html" "${folder}/*.js" "${folder}/*.css" "${folder}/*.woff2" "${folder}/*.svg"
    "${folder}/*.png" "${folder}/*.json")
  list(SORT files)
  set(asm "")
  set(decls "")
  set(rows "")
  set(i 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${folder}" "${f}")
    set(sym "qb_page_${function}_${i}")
    string(APPEND asm "    \".balign 16\\n${sym}:\\n.incbin \\\"${f}\\\"\\n${sym}_end:\\n\"\n")
    string(APPEND decls "extern \"C\" const char ${sym}[], ${sym}_end[];\n")
    string(APPEND rows "  a.emplace(\"/${rel}\", std::string(${sym}, static_cast<std::size_t>(${sym}_end - ${sym})));\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(CONFIGURE OUTPUT "${out_cpp}" CONTENT "// Generated from ${folder}: the page files, taken in whole at build time.
#include \"installer/src/window/window_app.h\"

asm(\".section .rodata\\n\"
${asm}    \".previous\\n\");
${decls}
namespace installer {

PageAssets ${function}() {
  PageAssets a;
${rows}  return a;
}

}  // namespace installer
" @ONLY)
  set_source_files_properties("${out_cpp}" PROPERTIES OBJECT_DEPENDS "${files}")
endfunction()
