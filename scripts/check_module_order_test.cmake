# Runs scripts/check_module_order.cmake over small trees written here and
# checks what it accepts and what it refuses.
#   cmake -DWORK=<empty scratch folder> -P scripts/check_module_order_test.cmake
cmake_minimum_required(VERSION 3.22)
set(checker "${CMAKE_CURRENT_LIST_DIR}/check_module_order.cmake")
if(NOT WORK)
  message(FATAL_ERROR "usage: cmake -DWORK=<folder> -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()
file(REMOVE_RECURSE "${WORK}")

set(order [=[
# lowest first
base            # a root header
low
mid
low/special   # a file of low that stands above mid
high
]=])

# kx_tree(<name> <path> <text> ...): a tree under WORK/<name> with the order
# above and the given files.
function(kx_tree name)
  set(root "${WORK}/${name}")
  file(WRITE "${root}/order.txt" "${order}")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args path text)
    file(WRITE "${root}/${path}" "${text}\n")
  endwhile()
endfunction()

# kx_expect(<name> PASS|FAIL [<text the output must hold> ...]); EXTRA may hold
# more -D arguments of the checker.
function(kx_expect name outcome)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK}/${name}
                          -DORDER=${WORK}/${name}/order.txt ${EXTRA} -P ${checker}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(outcome STREQUAL "PASS" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: expected to pass, got:\n${out}")
  elseif(outcome STREQUAL "FAIL" AND rc EQUAL 0)
    message(FATAL_ERROR "${name}: expected to fail, got:\n${out}")
  endif()
  foreach(needle IN LISTS ARGN)
    string(FIND "${out}" "${needle}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name}: output lacks \"${needle}\":\n${out}")
    endif()
  endforeach()
  message(STATUS "${name}: ${outcome} as expected")
endfunction()

# Includes that go down the order, sideways inside a module, to other
# components and to the system are all fine.
kx_tree(clean
  include/kestrix/base.h "#pragma once"
  include/kestrix/low/a.h "#include \"kestrix/base.h\"\n#include <vector>"
  include/kestrix/mid/b.h "#include \"kestrix/low/a.h\"\n#include \"kx/result.h\""
  include/kestrix/high/c.h "#include \"kestrix/mid/b.h\"\n#include \"kestrix/low/special.h\""
  include/kestrix/low/special.h "#include \"kestrix/mid/b.h\""
  src/high/c.cpp "#include \"kestrix/high/c.h\"\n#include \"high/c_impl.h\"\n#include \"c_impl.h\""
  src/high/c_impl.h "#include \"kestrix/low/a.h\""
  src/high/c_test.cpp "#include \"kestrix/high/c.h\""
  src/base.cpp "#include \"kestrix/base.h\"")
kx_expect(clean PASS "module order kept by 9 files")

# A header of a low module including a higher one: refused with file and line
# (semicolons and brackets before it leave the line count alone).
kx_tree(upward
  include/kestrix/base.h "#pragma once"
  include/kestrix/high/c.h "#pragma once")
file(WRITE "${WORK}/upward/include/kestrix/low/a.h"
     "#pragma once\nint x[2] = {1, 2}\;\n#include \"kestrix/high/c.h\"\n")
kx_expect(upward FAIL
  "include/kestrix/low/a.h:3: low includes \"kestrix/high/c.h\" of high, which comes later"
  "1 include(s) against the module order")

# A source and a test found through their own folder, and the root header.
kx_tree(sources
  include/kestrix/base.h "#include \"kestrix/mid/b.h\""
  include/kestrix/mid/b.h "#pragma once"
  src/mid/b.cpp "#include \"kestrix/mid/b.h\""
  src/low/a.cpp "#include \"mid/b_impl.h\""
  src/low/a_test.cpp "#include \"../mid/b_impl.h\"\n#include \"kestrix/high/c.h\""
  src/mid/b_impl.h "#pragma once"
  include/kestrix/high/c.h "#pragma once")
kx_expect(sources FAIL
  "include/kestrix/base.h:1: base includes \"kestrix/mid/b.h\" of mid"
  "src/low/a.cpp:1: low includes \"mid/b_impl.h\" of mid"
  "src/low/a_test.cpp:1: low includes \"../mid/b_impl.h\" of mid"
  "src/low/a_test.cpp:2: low includes \"kestrix/high/c.h\" of high"
  "4 include(s) against the module order")

# A pinned file keeps its own place: it may include what stands below it, and
# what stands between the module and the pin may not include it.
kx_tree(pinned
  include/kestrix/low/special.h "#include \"kestrix/mid/b.h\""
  include/kestrix/mid/b.h "#include \"kestrix/low/special.h\""
  include/kestrix/low/a.h "#include \"kestrix/low/special.h\"")
kx_expect(pinned FAIL
  "include/kestrix/mid/b.h:1: mid includes \"kestrix/low/special.h\" of low/special"
  "include/kestrix/low/a.h:1: low includes \"kestrix/low/special.h\" of low/special"
  "2 include(s) against the module order")

# A module missing from the order is refused, as a file and as a target.
kx_tree(unlisted
  include/kestrix/low/a.h "#include \"kestrix/newer/d.h\""
  include/kestrix/newer/d.h "#pragma once")
kx_expect(unlisted FAIL
  "include/kestrix/newer/d.h: belongs to no module"
  "include/kestrix/low/a.h:1: includes \"kestrix/newer/d.h\", which belongs to no module")

# Bracketed includes count as quoted ones do, and the test-only helpers under
# testing/ keep the order of their module.
kx_tree(brackets_and_testing
  include/kestrix/low/a.h "#include <kestrix/high/c.h>\n#include <vector>"
  include/kestrix/high/c.h "#pragma once"
  testing/include/kestrix/low/a_testing.h "#include \"kestrix/high/c.h\""
  testing/src/low/a_testing.cpp "#include <kestrix/high/c.h>\n#include \"kestrix/low/a.h\"")
kx_expect(brackets_and_testing FAIL
  "include/kestrix/low/a.h:1: low includes \"kestrix/high/c.h\" of high"
  "testing/include/kestrix/low/a_testing.h:1: low includes \"kestrix/high/c.h\" of high"
  "testing/src/low/a_testing.cpp:1: low includes \"kestrix/high/c.h\" of high"
  "3 include(s) against the module order")

# Another component by NAME, its modules in a folder of src/ that STRIP
# leaves out of their paths (the service's src/modules/).
kx_tree(named
  include/svc/low/a.h "#include <svc/high/c.h>"
  include/svc/high/c.h "#include \"svc/low/a.h\"\n#include \"kestrix/high/c.h\""
  src/modules/low/a.cpp "#include \"svc/low/a.h\"\n#include \"../high/c_impl.h\""
  src/modules/high/c_impl.h "#pragma once"
  src/base.cpp "#include \"svc/high/c.h\"")
set(EXTRA -DNAME=svc -DSTRIP=modules/)
kx_expect(named FAIL
  "include/svc/low/a.h:1: low includes \"svc/high/c.h\" of high"
  "src/modules/low/a.cpp:2: low includes \"../high/c_impl.h\" of high"
  "src/base.cpp:1: base includes \"svc/high/c.h\" of high"
  "3 include(s) against the module order")
