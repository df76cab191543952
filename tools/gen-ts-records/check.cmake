# Fails when the interface's copy of the record types differs from what the
# records give today, and says how to refresh it.
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${GENERATED} ${COMMITTED} RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "${COMMITTED} does not match the records; refresh it with: ${TOOL} ${COMMITTED}")
endif()
