# Fails when the 8-lane permutation of the AVX-512 library contains anything
# but AVX-512 F on 512-bit vectors, the AVX2 broadcast of a 64-bit value from
# memory into a 128-bit vector and the AVX zeroing idioms (vzeroupper, vpxor
# of a register with itself). The batch, bench loop and batch hash around it
# may use DQ, BW and VL; the permutation may not.
#
# Encodings come from the raw bytes: an EVEX instruction (0x62) must have a
# vector length of 512 bits (L'L = 10 in its third payload byte), otherwise it
# is a VL form; a VEX instruction (0xC4, 0xC5) must be one of the admitted AVX
# forms or an F mask instruction. 512-bit EVEX mnemonics and mask
# instructions of DQ and BW are listed below.
cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...)

execute_process(COMMAND objdump -d -C -M intel --insn-width=15 ${LIB}
                OUTPUT_VARIABLE dis RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIB}")
endif()

# Functions that make up the permutation (demangled names).
set(perm_fn "mine512::(.*::)?(permute_avx512|permute_rows|full_rounds|partial_rounds|external_layer|chain_beside_rows|diagonal_row)(_[0-9]+)?[<(]")

# Mask instructions of AVX-512 F (VEX-encoded, 16-bit masks).
set(f_mask "^k(mov|and|andn|or|xor|xnor|not|ortest|shiftl|shiftr)w$|^kunpckbw$")
# 512-bit mnemonics and mask instructions of DQ and BW.
set(dq_bw
  "^v(and|andn|or|xor)p[sd]$"
  "^vbroadcast[fi](32x2|32x8|64x2)$"
  "^v(extract|insert)[fi](32x8|64x2)$"
  "^vcvtt?p[sd]2u?qq$" "^vcvtu?qq2p[sd]$"
  "^v(fpclass|range|reduce)[ps][sd]$"
  "^vpmullq$" "^vpmovm2[bwdq]$" "^vpmov[bwdq]2m$"
  "^vp(extr|insr)[bwdq]$"
  "^vp(add|sub)(u?s)?[bw]$" "^vp(avg|abs)[bw]$" "^vp(max|min)[su][bw]$"
  "^vpcmp[a-z]*[bw]$" "^vptestn?m[bw]$"
  "^vpshufb$" "^vpshuf[hl]w$" "^vpalignr$" "^vps[lr]ldq$"
  "^vpmadd(wd|ubsw)$" "^vpmul(hw|huw|hrsw|lw)$"
  "^vpmov(u?s)?wb$" "^vpmov[sz]xbw$" "^vmovdqu(8|16)$"
  "^vpblendm[bw]$" "^vpbroadcast[bw]$" "^vperm[it]?2?w$"
  "^vps(ll|rl|ra)v?w$" "^v(db)?psadbw$" "^vpack[su]s(wb|dw)$" "^vpunpck[lh](bw|wd)$"
  "^k(add|and|andn|mov|not|or|ortest|shiftl|shiftr|test|xnor|xor)[bdq]$"
  "^k(add|test)w$" "^kunpck(wd|dq)$")

string(REPLACE ";" "," dis "${dis}")
string(REPLACE "\n" ";" lines "${dis}")
set(fn "")
set(in_perm FALSE)
set(found "")
set(checked 0)
set(bad "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ <(.*)>:$")
    set(fn "${CMAKE_MATCH_1}")
    if(fn MATCHES "${perm_fn}")
      set(in_perm TRUE)
      list(APPEND found "${CMAKE_MATCH_2}")
    else()
      set(in_perm FALSE)
    endif()
    continue()
  endif()
  if(NOT in_perm OR NOT line MATCHES "^ +[0-9a-f]+:\t([0-9a-f ]+)\t([{][a-z]+[}] )?([a-z0-9]+) *(.*)$")
    continue()
  endif()
  set(bytes "${CMAKE_MATCH_1}")
  set(mn "${CMAKE_MATCH_3}")
  string(REGEX REPLACE " *#.*" "" ops "${CMAKE_MATCH_4}")
  math(EXPR checked "${checked} + 1")
  # Skip legacy prefixes to reach the opcode or the VEX/EVEX escape.
  while(bytes MATCHES "^(26|2e|36|3e|64|65|66|67|f2|f3) ")
    string(SUBSTRING "${bytes}" 3 -1 bytes)
  endwhile()
  set(why "")
  if(bytes MATCHES "^62 [0-9a-f][0-9a-f] [0-9a-f][0-9a-f] ([0-9a-f][0-9a-f])")
    math(EXPR vl "((0x${CMAKE_MATCH_1}) >> 5) & 3")
    if(NOT vl EQUAL 2)
      set(why "VL (EVEX on a 128/256-bit vector), ")
    endif()
    foreach(re IN LISTS dq_bw)
      if(mn MATCHES "${re}")
        string(APPEND why "DQ/BW")
        break()
      endif()
    endforeach()
  elseif(bytes MATCHES "^c[45] ")
    if(mn STREQUAL "vzeroupper" OR mn MATCHES "${f_mask}")
    elseif(mn STREQUAL "vpbroadcastq" AND ops MATCHES "^xmm[0-9]+,QWORD PTR ")
    elseif(mn MATCHES "^v(pxor|xorps|xorpd)$" AND ops MATCHES "^(xmm[0-9]+),(xmm[0-9]+),(xmm[0-9]+)$"
           AND CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2 AND CMAKE_MATCH_2 STREQUAL CMAKE_MATCH_3)
    elseif(mn MATCHES "^k")
      set(why "DQ/BW mask instruction")
    else()
      set(why "AVX/AVX2 form other than the two admitted")
    endif()
  endif()
  string(REGEX REPLACE ", $" "" why "${why}")
  if(NOT why STREQUAL "")
    list(APPEND bad "${why}: ${mn} ${ops}  [${fn}]")
  endif()
endforeach()

foreach(need permute_avx512 full_rounds partial_rounds)
  if(NOT need IN_LIST found)
    message(FATAL_ERROR "permutation function ${need} not found in ${LIB}: wrong file or renamed?")
  endif()
endforeach()
list(LENGTH bad n)
if(n GREATER 0)
  if(n GREATER 20)
    list(SUBLIST bad 0 20 bad)
  endif()
  string(REPLACE ";" "\n" bad "${bad}")
  message(FATAL_ERROR "${n} instruction(s) beyond AVX-512 F in the permutation of ${LIB}:\n${bad}")
endif()
message(STATUS "${checked} instructions of the permutation in ${LIB}: AVX-512 F only")
