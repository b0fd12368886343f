# Run by ctest (tests/layers/CMakeLists.txt): compiles a source that includes
# HEADER with the include folders INCLUDES ("|"-separated) and checks the
# outcome against EXPECT (REFUSED: the header is not found; COMPILES).
foreach(v CXX HEADER EXPECT INCLUDES TREE WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "compile_probe: ${v} is not set")
  endif()
endforeach()

# A refusal of a header that does not exist would prove nothing.
file(GLOB_RECURSE found LIST_DIRECTORIES false "${TREE}/common/*/${HEADER}" "${TREE}/platform/${HEADER}")
if(NOT found)
  message(FATAL_ERROR "compile_probe: no ${HEADER} in the tree")
endif()

string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags)
foreach(d IN LISTS dirs)
  list(APPEND flags "-I${d}")
endforeach()
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/probe.cpp" "#include \"${HEADER}\"\n")
execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only ${flags} "${WORK}/probe.cpp"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)

if(EXPECT STREQUAL "REFUSED")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} compiled in this layer's include context: an include climbs the layers")
  endif()
  if(NOT out MATCHES "${HEADER}: No such file")
    message(FATAL_ERROR "${HEADER} failed for another reason than not being found:\n${out}")
  endif()
  message(STATUS "${HEADER} is out of reach, as it should be")
elseif(EXPECT STREQUAL "COMPILES")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} does not compile in this layer's include context:\n${out}")
  endif()
  message(STATUS "${HEADER} compiles here")
else()
  message(FATAL_ERROR "compile_probe: EXPECT is REFUSED or COMPILES, not ${EXPECT}")
endif()
