#include "portmap/portmap/errors.h"

namespace orbelune::portmap {

using platform::Error;

const Error& ErrMappedPortInvalid() {
  static const Error& e = Error::Fixed("native-direct: mapped UDP port is invalid");
  return e;
}

const Error& ErrPortMapperClosed() {
  static const Error& e = Error::Fixed("native-direct: port mapper closed");
  return e;
}

const Error& ErrMappingAlreadyActive() {
  static const Error& e = Error::Fixed("native-direct: one port mapping is already active");
  return e;
}

const Error& ErrNoSupportedGateway() {
  static const Error& e = Error::Fixed("native-direct: no supported gateway found");
  return e;
}

const Error& ErrInvalidExternalPort() {
  static const Error& e = Error::Fixed("native-direct: gateway returned invalid external port");
  return e;
}

const Error& ErrNonPublicAddress() {
  static const Error& e = Error::Fixed("native-direct: gateway returned a non-public address");
  return e;
}

}  // namespace orbelune::portmap
