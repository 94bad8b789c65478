# Unit tests of the STUN codec.
orbelune_test(stun_message_test SOURCES message_test.cc LIBS orbelune_stun)
orbelune_test(stun_attributes_test SOURCES attributes_test.cc LIBS orbelune_stun)
