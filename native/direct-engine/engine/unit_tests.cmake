# Unit tests of the engine, against the scripted peers and STUN servers of
# testing/.
orbelune_test(engine_srflx_candidates_test SOURCES srflx_candidates_test.cc LIBS orbelune_engine)
orbelune_test(engine_test SOURCES engine_test.cc LIBS orbelune_engine orbelune_testing LABELS concurrency)
orbelune_test(engine_probe_test SOURCES probe_test.cc LIBS orbelune_engine orbelune_testing LABELS concurrency)
orbelune_test(engine_concurrency_test SOURCES engine_concurrency_test.cc LIBS orbelune_engine orbelune_testing
              LABELS concurrency)
orbelune_test(engine_probe_schedule_test SOURCES probe_schedule_test.cc LIBS orbelune_engine orbelune_testing
              LABELS concurrency)
orbelune_test(engine_discovery_test SOURCES discovery_test.cc LIBS orbelune_engine orbelune_testing
              LABELS concurrency)
orbelune_test(engine_discovery_netns_test SOURCES discovery_netns_test.cc LIBS orbelune_engine orbelune_testing
              LABELS netns concurrency)
orbelune_test(engine_probe_tables_test SOURCES probe_tables_test.cc LIBS orbelune_engine orbelune_testing)
orbelune_test(engine_spray_test SOURCES spray_test.cc LIBS orbelune_engine)
orbelune_test(engine_spray_netns_test SOURCES spray_netns_test.cc LIBS orbelune_engine orbelune_testing
              LABELS netns concurrency)
