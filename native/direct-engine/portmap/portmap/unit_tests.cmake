# Unit tests of the manager and the ranking, against scripted gateways.
orbelune_test(portmap_gateway_ranking_test SOURCES gateway_ranking_test.cc LIBS orbelune_portmap orbelune_testing)
orbelune_test(portmap_external_address_test SOURCES external_address_test.cc LIBS orbelune_portmap orbelune_testing
              LABELS concurrency)
foreach(t gateway_knowledge manager manager_renewal)
  orbelune_test(portmap_${t}_test SOURCES ${t}_test.cc LIBS orbelune_portmap orbelune_testing
                LABELS concurrency)
endforeach()
# Against a real gateway daemon in namespaces the test makes. The client
# side is testing/'s lab client program, which runs the manager inside the
# lab's client namespace.
orbelune_test(portmap_gateway_lab_test SOURCES gateway_lab_test.cc LIBS orbelune_testing
              LABELS netns concurrency slow TIMEOUT 300)
add_dependencies(portmap_gateway_lab_test portmap_lab_client)
