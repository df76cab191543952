# Writes OUT, a source that embeds the file MODULE. The file's hash is part of
# the source text, so a compiler cache sees every change of the module.
file(SHA256 ${MODULE} hash)
file(WRITE ${OUT}.tmp
"// Generated from ${MODULE} (sha256 ${hash}).
__asm__(\".pushsection .rodata,\\\"a\\\"\\n\"
        \".balign 64\\n\"
        \".globl zz_wasm_v8_module_start\\n\"
        \".hidden zz_wasm_v8_module_start\\n\"
        \"zz_wasm_v8_module_start:\\n\"
        \".incbin \\\"${MODULE}\\\"\\n\"
        \".globl zz_wasm_v8_module_end\\n\"
        \".hidden zz_wasm_v8_module_end\\n\"
        \"zz_wasm_v8_module_end:\\n\"
        \".popsection\\n\");
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
