# A program's bash completion, written at build time into completion/ of the build tree by a
# writer of its own (completion.cpp beside its entry), from the program's option table.
function(vexa_bash_completion program)
  add_executable(${program}_completion completion.cpp)
  target_link_libraries(${program}_completion PRIVATE ${program}::code)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/completion/${program}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/completion
    COMMAND ${program}_completion ${PROJECT_BINARY_DIR}/completion/${program}
    DEPENDS ${program}_completion
    COMMENT "Writing the bash completion of ${program}"
    VERBATIM)
  add_custom_target(${program}_bash_completion ALL DEPENDS ${PROJECT_BINARY_DIR}/completion/${program})
endfunction()
