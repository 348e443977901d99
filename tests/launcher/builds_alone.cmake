# Fails when building the launcher's executable would build the runtime: the
# launcher never links it, and the engine joins the bundle only when the
# package is assembled. Run with -DNINJA, -DBUILD_DIR and -DTARGET.
execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -t commands ${TARGET}
                OUTPUT_VARIABLE commands RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ninja could not list the commands of ${TARGET}")
endif()
if(NOT commands MATCHES "TobinVarrowCollection")
  message(FATAL_ERROR "the commands of ${TARGET} do not link it")
endif()
string(REGEX MATCHALL "[^ \n]*(libquarngpu|quarn-host|quarn_foundation)[^ \n]*" runtime "${commands}")
if(runtime)
  list(GET runtime 0 first)
  message(FATAL_ERROR "building ${TARGET} builds the runtime, for example ${first}")
endif()
