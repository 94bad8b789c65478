# Unit tests of the platform layer, one executable per concern.
foreach(t error clock netaddr base64url constant_time json interfaces)
  orbelune_test(platform_${t}_test SOURCES ${t}_test.cc LIBS orbelune_platform)
endforeach()
foreach(t context os_socket udp_socket timer random resolver)
  orbelune_test(platform_${t}_test SOURCES ${t}_test.cc LIBS orbelune_platform LABELS concurrency)
endforeach()
if(WIN32)
  # What only Winsock does: truncation reported as an error, the loopback
  # waker, non-blocking sockets.
  orbelune_test(platform_winsock_test SOURCES winsock_test.cc LIBS orbelune_platform LABELS concurrency)
else()
  # Network namespaces: Linux only.
  orbelune_test(platform_interfaces_netns_test SOURCES interfaces_netns_test.cc LIBS orbelune_platform LABELS netns)
endif()
