# Unit tests of the wire formats.
foreach(t endpoint rank capability descriptor probe)
  orbelune_test(wire_${t}_test SOURCES ${t}_test.cc LIBS orbelune_wire)
endforeach()
orbelune_test(wire_concurrency_test SOURCES concurrency_test.cc LIBS orbelune_wire LABELS concurrency)
