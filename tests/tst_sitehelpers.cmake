# Links the site's library for its helpers; nothing to do when the site is not built.
if(TARGET korvanesti_site_core)
    target_link_libraries(${CS_TEST_TARGET} PRIVATE korvanesti_site_core)
    target_compile_definitions(${CS_TEST_TARGET} PRIVATE CS_HAVE_SITE=1)
endif()
