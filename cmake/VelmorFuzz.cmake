# libFuzzer targets, each in the `fuzz/` folder beside the decoder it feeds, with its seed corpus
# in `fuzz/corpus/<name>/`. `velmor-fuzzers` builds them all (and only what they link).
add_custom_target(velmor-fuzzers)

# velmor_fuzzer(NAME SOURCES src... [LIBS lib...]): `NAME_fuzzer` from the sources, linked with
# the given libraries only.
function(velmor_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 fuzz "" "" "SOURCES;LIBS")
  add_executable(${name}_fuzzer ${fuzz_SOURCES})
  target_link_libraries(${name}_fuzzer PRIVATE ${fuzz_LIBS})
  target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  add_dependencies(velmor-fuzzers ${name}_fuzzer)
endfunction()
