# Unit tests of the platform layer, one executable per concern.
foreach(t error clock netaddr base64url constant_time json interfaces)
  orbelune_test(platform_${t}_test SOURCES ${t}_test.cc LIBS orbelune_platform)
endforeach()
foreach(t context udp_socket timer random resolver)
  orbelune_test(platform_${t}_test SOURCES ${t}_test.cc LIBS orbelune_platform LABELS concurrency)
endforeach()
orbelune_test(platform_interfaces_netns_test SOURCES interfaces_netns_test.cc LIBS orbelune_platform LABELS netns)
