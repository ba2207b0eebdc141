# The generator on files with errors: each error on stderr as FILE:LINE:COLUMN, exit status 1,
# and nothing written; a usage error is exit status 2.
file(REMOVE_RECURSE ${OUTPUT_DIR})
file(MAKE_DIRECTORY ${OUTPUT_DIR})
file(WRITE ${OUTPUT_DIR}/bad.vif "interface I token \"t\" {\n    a(x: Unknown) = 1;\n    b() = 1;\n}\n")
set(expected "bad.vif:2:10: error: unknown type 'Unknown'\nbad.vif:3:5: error: code 1 is method a's already\n")
execute_process(COMMAND ${GENERATOR} --output-dir ${OUTPUT_DIR} bad.vif
    WORKING_DIRECTORY ${OUTPUT_DIR} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 1 OR NOT out STREQUAL "" OR NOT err STREQUAL expected)
    message(FATAL_ERROR "bad.vif: exit ${result}, stdout '${out}', stderr '${err}'")
endif()
if(EXISTS ${OUTPUT_DIR}/bad.h OR EXISTS ${OUTPUT_DIR}/bad.cpp)
    message(FATAL_ERROR "bad.vif: output written despite its errors")
endif()

execute_process(COMMAND ${GENERATOR} --output-dir ${OUTPUT_DIR} missing.vif
    WORKING_DIRECTORY ${OUTPUT_DIR} RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 1 OR NOT err MATCHES "^missing.vif: error: cannot read: ")
    message(FATAL_ERROR "missing.vif: exit ${result}, stderr '${err}'")
endif()

# A file of the largest size taken (1 MiB, here one comment) is generated; one byte more is refused.
string(REPEAT "x" 1048572 filler)
file(WRITE ${OUTPUT_DIR}/largest.vif "// ${filler}\n")
execute_process(COMMAND ${GENERATOR} --output-dir ${OUTPUT_DIR} largest.vif
    WORKING_DIRECTORY ${OUTPUT_DIR} RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT err STREQUAL "" OR NOT EXISTS ${OUTPUT_DIR}/largest.h)
    message(FATAL_ERROR "largest.vif: exit ${result}, stderr '${err}'")
endif()
file(WRITE ${OUTPUT_DIR}/too_large.vif "// ${filler}x\n")
execute_process(COMMAND ${GENERATOR} --output-dir ${OUTPUT_DIR} too_large.vif
    WORKING_DIRECTORY ${OUTPUT_DIR} RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 1 OR NOT err STREQUAL
        "too_large.vif:1:1: error: the file has 1048577 bytes: expected an interface file of at most 1048576\n"
        OR EXISTS ${OUTPUT_DIR}/too_large.h)
    message(FATAL_ERROR "too_large.vif: exit ${result}, stderr '${err}'")
endif()

set(usage "usage: velorin-ifgen [--python] [--output-dir DIR] FILE...\n       velorin-ifgen --check-compatible OLD NEW\n")
execute_process(COMMAND ${GENERATOR} RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 2 OR NOT err STREQUAL "${usage}")
    message(FATAL_ERROR "no file: exit ${result}, stderr '${err}'")
endif()
execute_process(COMMAND ${GENERATOR} --outptu-dir x a.vif RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 2 OR NOT err STREQUAL "velorin-ifgen: unknown option '--outptu-dir'\n${usage}")
    message(FATAL_ERROR "unknown option: exit ${result}, stderr '${err}'")
endif()

# --check-compatible: 0 when NEW can replace OLD, 1 with each breaking change, 2 without two
# files; it writes nothing.
set(examples ${SOURCE_DIR}/docs/examples)
execute_process(COMMAND ${GENERATOR} --check-compatible evolution_old.vif evolution_new.vif
    WORKING_DIRECTORY ${examples} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
    message(FATAL_ERROR "compatible: exit ${result}, stdout '${out}', stderr '${err}'")
endif()
execute_process(COMMAND ${GENERATOR} --check-compatible evolution_new.vif evolution_old.vif
    WORKING_DIRECTORY ${examples} RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 1 OR NOT err MATCHES "^evolution_old.vif:5:8: error: record Entry has lost its field 'note'")
    message(FATAL_ERROR "incompatible: exit ${result}, stderr '${err}'")
endif()
execute_process(COMMAND ${GENERATOR} --check-compatible evolution_old.vif missing.vif
    WORKING_DIRECTORY ${examples} RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 1 OR NOT err MATCHES "^missing.vif: error: cannot read: ")
    message(FATAL_ERROR "compatible with a missing file: exit ${result}, stderr '${err}'")
endif()
execute_process(COMMAND ${GENERATOR} --check-compatible evolution_old.vif
    WORKING_DIRECTORY ${examples} RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 2)
    message(FATAL_ERROR "compatible with one file: exit ${result}, stderr '${err}'")
endif()
