# Installs the build into a scratch prefix and checks that each manual page
# lands in its section's directory.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component Unspecified
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(page man1/nivra-session.1 man8/pam_nivra_session.8)
  if(NOT EXISTS ${PREFIX}/${MANDIR}/${page})
    file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
    message(FATAL_ERROR "no ${MANDIR}/${page}; installed: ${installed}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
message(STATUS "installed the manual pages in ${MANDIR}")
