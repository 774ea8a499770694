# config.ini and the local store live under HOME; a home of its own keeps other test programs that
# run at the same time off these settings.
set(CS_SETTINGS_TEST_HOME ${CS_TEST_HOME}/tst_settings)
file(MAKE_DIRECTORY ${CS_SETTINGS_TEST_HOME})
set(CS_TEST_COMMAND env HOME=${CS_SETTINGS_TEST_HOME} XDG_CONFIG_HOME=${CS_SETTINGS_TEST_HOME}/.config
    XDG_DATA_HOME=${CS_SETTINGS_TEST_HOME}/.local/share XDG_CACHE_HOME=${CS_SETTINGS_TEST_HOME}/.cache
    $<TARGET_FILE:${CS_TEST_TARGET}>)
