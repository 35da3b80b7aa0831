# Writes OUT: a source that puts the module MODULE's bytes into the read-only data of the program
# between the symbols SYMBOL and SYMBOL_end. The module's SHA-256 is part of the text, so a
# compile cache (which cannot see the included bytes) never hands out an object of an older module.
file(SHA256 "${MODULE}" sum)
set(text "// Generated from ${MODULE} (sha256 ${sum}); do not edit.
asm(R\"(
  .section .rodata.${SYMBOL},\"a\",@progbits
  .balign 64
  .globl ${SYMBOL}
  .type ${SYMBOL}, @object
${SYMBOL}:
  .incbin \"${MODULE}\"
  .globl ${SYMBOL}_end
  .type ${SYMBOL}_end, @object
${SYMBOL}_end:
  .previous
)\");
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
