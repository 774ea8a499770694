# The hand-over tests start the real program.
add_dependencies(${CS_TEST_TARGET} korvanesti-cs)
target_compile_definitions(${CS_TEST_TARGET} PRIVATE CS_APP_PATH="$<TARGET_FILE:korvanesti-cs>")
