# node --check on one of the page's scripts, read as the ES module the page loads it as: given
# a file name, node decides by the nearest package.json, and the page folder has none (all of it
# is compiled into the window), so the source goes in on standard input with its type named.
#   cmake -DNODE=node -DSCRIPT=desktop/page/main.js -P check_module.cmake
execute_process(COMMAND ${NODE} --input-type=module --check INPUT_FILE ${SCRIPT}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SCRIPT} is not a valid module:\n${output}")
endif()
