# The real window against the real site program.
if(TARGET korvanesti-site)
    target_compile_definitions(${CS_TEST_TARGET} PRIVATE CS_SITE_PROGRAM="$<TARGET_FILE:korvanesti-site>")
    add_dependencies(${CS_TEST_TARGET} korvanesti-site)
else()
    target_compile_definitions(${CS_TEST_TARGET} PRIVATE CS_SITE_PROGRAM="")
endif()
