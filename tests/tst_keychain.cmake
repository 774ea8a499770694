# Runs against a real Secret Service in a private D-Bus session.
set(CS_TEST_COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/secret-service-session.sh $<TARGET_FILE:${CS_TEST_TARGET}>)
