// Fixed errors of the loopback relay adapter. Each is one shared value:
// compare with platform::Is, never by message.
#pragma once

#include "platform/error.h"

namespace orbelune::adapter {

const platform::Error& ErrAdapterRequiresSelectedRoute();  // "native-direct: adapter requires selected route"
const platform::Error& ErrInvalidLoopbackCredential();     // "native-direct: invalid loopback credential"
const platform::Error& ErrSelectedConnMissing();           // "...: selected direct PacketConn is missing"
const platform::Error& ErrRelayAdvertisementNotUnicast();  // "...: relay advertisement is not a selected unicast endpoint"
const platform::Error& ErrOneAllocationOnly();             // "...: only one loopback allocation is permitted"
const platform::Error& ErrAllocationFamilyMismatch();      // "...: requested allocation family does not match selected PacketConn"
const platform::Error& ErrPeerNotSelected();               // "native-direct: peer endpoint is not selected"

}  // namespace orbelune::adapter
