# Unit tests of the gateway discovery and its clients.
# Pure codecs and local helpers; nothing here touches the network.
foreach(t pcp_codec natpmp_reply upnp_description default_route ssdp)
  orbelune_test(discover_desktop_${t}_test SOURCES ${t}_test.cc LIBS orbelune_discover_desktop)
endforeach()
orbelune_test(discover_desktop_gateway_stream_test SOURCES gateway_stream_test.cc
              LIBS orbelune_discover_desktop orbelune_testing LABELS concurrency)
orbelune_test(discover_desktop_fd_wait_test SOURCES fd_wait_test.cc LIBS orbelune_discover_desktop
              LABELS concurrency)
# The clients against scripted servers, each in a fresh network namespace.
foreach(t pcp_gateway natpmp_gateway http_exchange upnp_igd_gateway)
  orbelune_test(discover_desktop_${t}_test SOURCES ${t}_test.cc
                LIBS orbelune_discover_desktop orbelune_testing LABELS netns concurrency)
endforeach()
