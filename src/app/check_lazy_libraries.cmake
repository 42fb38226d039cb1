# cmake -DPROGRAM=file -DOBJDUMP=objdump -DLAZY="a.so.1;b.so.2" -P check_lazy_libraries.cmake
# Fails when the program names one of the libraries it opens on first use as a dependency.
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${PROGRAM} failed")
endif()
foreach(lib IN LISTS LAZY)
  string(REPLACE "." "\\." pattern "${lib}")
  if(dump MATCHES "NEEDED +${pattern}[\r\n]")
    message(FATAL_ERROR "${PROGRAM} depends on ${lib} at start: a function of it is called "
                        "that src/app/lazy_libraries.cpp does not define (add it there)")
  endif()
endforeach()
