# Unit tests of the executable's library. Whole processes and sessions are
# tested in e2e/.
orbelune_test(cmd_messages_test SOURCES messages_test.cc LIBS orbelune_cmd)
foreach(t control_line start_request gather)
  orbelune_test(cmd_${t}_test SOURCES ${t}_test.cc LIBS orbelune_cmd LABELS concurrency)
endforeach()
orbelune_test(cmd_controller_test SOURCES controller_test.cc LIBS orbelune_cmd orbelune_session_lab
              LABELS concurrency)
# The controller's tests replay the README's conversation from the checkout.
target_compile_definitions(cmd_controller_test PRIVATE ORBELUNE_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
