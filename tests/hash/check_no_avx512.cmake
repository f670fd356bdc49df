# Fails when the AVX2 library contains any AVX-512 register use: zmm
# registers or the mask registers k0-k7.
execute_process(COMMAND objdump -d --no-show-raw-insn ${LIB}
                OUTPUT_VARIABLE dis RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]*%(zmm[0-9]+|k[0-7])[^0-9a-z][^\n]*" bad "${dis}")
list(LENGTH bad n)
if(n GREATER 0)
  list(SUBLIST bad 0 5 first)
  string(REPLACE ";" "\n" first "${first}")
  message(FATAL_ERROR "${n} AVX-512 instruction(s) in ${LIB}, e.g.:\n${first}")
endif()
string(FIND "${dis}" "ymm" has_ymm)
if(has_ymm EQUAL -1)
  message(FATAL_ERROR "no AVX2 code at all in ${LIB}: wrong file?")
endif()
message(STATUS "no AVX-512 register use in ${LIB}")
