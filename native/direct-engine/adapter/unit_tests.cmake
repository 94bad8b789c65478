# Unit tests of the adapter; the last three connect engines against the
# scripted peers of testing/ first.
orbelune_test(adapter_policy_test SOURCES policy_test.cc LIBS orbelune_adapter orbelune_testing)
orbelune_test(adapter_wrappers_test SOURCES relay_generator_test.cc packet_conns_test.cc
              LIBS orbelune_adapter orbelune_testing LABELS concurrency)
orbelune_test(adapter_loopback_test SOURCES loopback_adapter_test.cc
              LIBS orbelune_adapter orbelune_testing_route LABELS concurrency)
orbelune_test(adapter_two_engines_test SOURCES two_engines_test.cc
              LIBS orbelune_adapter orbelune_testing_route LABELS concurrency)
orbelune_test(adapter_uclient_test SOURCES uclient_test.cc
              LIBS orbelune_adapter orbelune_testing_route LABELS concurrency TIMEOUT 180)
