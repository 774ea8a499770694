# The real client and store against the real site program. The store's data folder lives under
# HOME; a home of its own keeps the other store tests that run at the same time out of it.
if(TARGET korvanesti-site)
    target_compile_definitions(${CS_TEST_TARGET} PRIVATE CS_SITE_PROGRAM="$<TARGET_FILE:korvanesti-site>")
    add_dependencies(${CS_TEST_TARGET} korvanesti-site)
else()
    target_compile_definitions(${CS_TEST_TARGET} PRIVATE CS_SITE_PROGRAM="")
endif()
set(CS_SITECLIENT_TEST_HOME ${CS_TEST_HOME}/tst_siteclient)
file(MAKE_DIRECTORY ${CS_SITECLIENT_TEST_HOME})
set(CS_TEST_COMMAND env HOME=${CS_SITECLIENT_TEST_HOME} XDG_CONFIG_HOME=${CS_SITECLIENT_TEST_HOME}/.config
    XDG_DATA_HOME=${CS_SITECLIENT_TEST_HOME}/.local/share XDG_CACHE_HOME=${CS_SITECLIENT_TEST_HOME}/.cache
    $<TARGET_FILE:${CS_TEST_TARGET}>)
