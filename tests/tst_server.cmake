# The tests start the real korvanesti-site program; they also link its library for the helpers.
if(TARGET korvanesti-site)
    target_compile_definitions(${CS_TEST_TARGET} PRIVATE
        CS_SITE_PROGRAM="$<TARGET_FILE:korvanesti-site>"
        CS_EMOJI_DIR="${PROJECT_SOURCE_DIR}/src/resources/emoji")
    add_dependencies(${CS_TEST_TARGET} korvanesti-site)
    target_link_libraries(${CS_TEST_TARGET} PRIVATE korvanesti_site_core)
else()
    target_compile_definitions(${CS_TEST_TARGET} PRIVATE CS_SITE_PROGRAM="" CS_EMOJI_DIR="")
endif()
