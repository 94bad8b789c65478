# Unit tests of the TURN server.
orbelune_test(turn_allocation_test SOURCES allocation_test.cc nonce_test.cc LIBS orbelune_turn)
# Over loopback sockets, with the test TURN client of testing/.
foreach(t turn_server_test turn_relay_test turn_data_path_test turn_batch_test)
  orbelune_test(${t} SOURCES ${t}.cc LIBS orbelune_turn orbelune_testing LABELS concurrency)
endforeach()
if(NOT WIN32)
  # Drives a TURN client program of the Linux machine.
  orbelune_test(turn_uclient_test SOURCES turn_uclient_test.cc LIBS orbelune_turn orbelune_testing
                LABELS concurrency slow)
endif()
