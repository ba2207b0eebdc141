# The generator's output for rich.vif, byte for byte as in golden/: a change of the generated
# code shows in review. After an intended change:
#   build/debug/idl/velorin-ifgen --output-dir tests/idl/golden tests/idl/rich.vif
file(REMOVE_RECURSE ${OUTPUT_DIR})
file(MAKE_DIRECTORY ${OUTPUT_DIR})
execute_process(COMMAND ${GENERATOR} --output-dir ${OUTPUT_DIR} tests/idl/rich.vif
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "velorin-ifgen failed (${result}): ${errors}")
endif()
foreach(name rich.h rich.cpp)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
        ${OUTPUT_DIR}/${name} ${SOURCE_DIR}/tests/idl/golden/${name} RESULT_VARIABLE differs)
    if(differs)
        message(FATAL_ERROR "${name} differs from tests/idl/golden/${name}: "
            "diff ${OUTPUT_DIR}/${name} ${SOURCE_DIR}/tests/idl/golden/${name}")
    endif()
endforeach()
