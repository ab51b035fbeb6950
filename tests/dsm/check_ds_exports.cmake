# Fails unless the data source DS exports DS_Entry by that plain name and nothing else: a
# manager looks it up with GetProcAddress(module, "DS_Entry"), and 32-bit stdcall would
# otherwise export it as DS_Entry@20. Run with cmake -DOBJDUMP=... -DDS=... -P check_ds_exports.cmake.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${DS} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} cannot read ${DS}")
endif()
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${DS} exports nothing by name")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(REGEX MATCH "Table\n([^\n]+\n)*" table "${table}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\r\n]+" exports "${table}")
string(REGEX REPLACE "\\[ *[0-9]+\\] " "" names "${exports}")
if(NOT names STREQUAL "DS_Entry")
  message(FATAL_ERROR "${DS} exports '${names}', not just DS_Entry")
endif()
