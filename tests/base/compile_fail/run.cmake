# Compiles compile_fail/cases.cpp once per case with the build's compiler and flags and
# checks that each misuse fails for its own reason, and that the valid forms compile.
#   cmake -DSETUP=<build>/tests/base/compile_fail_setup.cmake -P run.cmake
# (SETUP sets CXX, FLAGS and SRC; tests/base/CMakeLists.txt writes it.)
include(${SETUP})
set(cases
  "WRONG_VERB|formatError_d_takesAnIntegerOrDuration"
  "MISSING_ARGUMENT|formatError_tooFewArguments"
  "EXTRA_ARGUMENT|formatError_tooManyArguments"
  "UNKNOWN_VERB|formatError_unknownVerb"
  "W_IN_SPRINTF|formatError_w_onlyInErrorfOrFailf"
  "W_NOT_AN_ERROR|formatError_w_takesAnError"
  "RUNTIME_FORMAT|not a constant expression|is not usable in a constant expression"
  "FORWARDED_WRONG_VERB|formatError_d_takesAnIntegerOrDuration"
  "DROPPED_RESULT|nodiscard")
set(compile ${CXX} ${FLAGS} -fsyntax-only -I${SRC}/src ${SRC}/tests/base/compile_fail/cases.cpp)

execute_process(COMMAND ${compile} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the valid forms do not compile:\n${out}")
endif()

set(failed "")
foreach(entry ${cases})
  string(REPLACE "|" ";" parts "${entry}")
  list(POP_FRONT parts name)
  list(JOIN parts "|" pattern)
  execute_process(COMMAND ${compile} -DCASE_${name} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    list(APPEND failed "${name}: compiled")
  elseif(NOT out MATCHES "${pattern}")
    list(APPEND failed "${name}: failed without '${pattern}':\n${out}")
  else()
    message(STATUS "${name}: refused")
  endif()
endforeach()
if(failed)
  list(JOIN failed "\n" text)
  message(FATAL_ERROR "${text}")
endif()
