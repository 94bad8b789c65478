#include "adapter/errors.h"

namespace orbelune::adapter {

using platform::Error;

const Error& ErrAdapterRequiresSelectedRoute() {
  static const Error& e = Error::Fixed("native-direct: adapter requires selected route");
  return e;
}

const Error& ErrInvalidLoopbackCredential() {
  static const Error& e = Error::Fixed("native-direct: invalid loopback credential");
  return e;
}

const Error& ErrSelectedConnMissing() {
  static const Error& e = Error::Fixed("native-direct: selected direct PacketConn is missing");
  return e;
}

const Error& ErrRelayAdvertisementNotUnicast() {
  static const Error& e = Error::Fixed("native-direct: relay advertisement is not a selected unicast endpoint");
  return e;
}

const Error& ErrOneAllocationOnly() {
  static const Error& e = Error::Fixed("native-direct: only one loopback allocation is permitted");
  return e;
}

const Error& ErrAllocationFamilyMismatch() {
  static const Error& e = Error::Fixed("native-direct: requested allocation family does not match selected PacketConn");
  return e;
}

const Error& ErrPeerNotSelected() {
  static const Error& e = Error::Fixed("native-direct: peer endpoint is not selected");
  return e;
}

}  // namespace orbelune::adapter
