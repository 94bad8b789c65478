// Fixed errors of the port-mapping manager, compared by identity.
#pragma once

#include "platform/error.h"

namespace orbelune::portmap {

const platform::Error& ErrMappedPortInvalid();     // "native-direct: mapped UDP port is invalid"
const platform::Error& ErrPortMapperClosed();      // "native-direct: port mapper closed"
const platform::Error& ErrMappingAlreadyActive();  // "native-direct: one port mapping is already active"
const platform::Error& ErrNoSupportedGateway();    // "native-direct: no supported gateway found"
const platform::Error& ErrInvalidExternalPort();   // "native-direct: gateway returned invalid external port"
const platform::Error& ErrNonPublicAddress();      // "native-direct: gateway returned a non-public address"

}  // namespace orbelune::portmap
