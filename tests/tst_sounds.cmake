# On Windows the test stops a playing sound itself, through winmm.
if(WIN32)
    target_link_libraries(${CS_TEST_TARGET} PRIVATE winmm)
endif()
