#include "engine/errors.h"

namespace orbelune::engine {

using platform::Error;

const Error& ErrEngineClosed() {
  static const Error& e = Error::Fixed("native-direct: engine closed");
  return e;
}

const Error& ErrEngineBusy() {
  static const Error& e = Error::Fixed("native-direct: engine busy");
  return e;
}

const Error& ErrRouteNotConnected() {
  static const Error& e = Error::Fixed("native-direct: route is not connected");
  return e;
}

const Error& ErrDirectRouteUnavailable() {
  static const Error& e = Error::Fixed("native-direct: direct route unavailable");
  return e;
}

const Error& ErrReaderNotQuiesced() {
  static const Error& e = Error::Fixed("native-direct: probe reader did not quiesce");
  return e;
}

const Error& ErrStaleGeneration() {
  static const Error& e = Error::Fixed("native-direct: stale generation");
  return e;
}

const Error& ErrReplayedProbe() {
  static const Error& e = Error::Fixed("native-direct: replayed probe");
  return e;
}

const Error& ErrProbeFromWrongPeer() {
  static const Error& e = Error::Fixed("native-direct: probe from wrong peer");
  return e;
}

const Error& ErrOnlyDescriptorStarts() {
  static const Error& e = Error::Fixed("native-direct: only descriptor state starts a probe");
  return e;
}

const Error& ErrProbeTrainFull() {
  static const Error& e = Error::Fixed("native-direct: bounded probe train is full");
  return e;
}

const Error& ErrSTUNServerCount() {
  static const Error& e = Error::Fixed("native-direct: STUN server count is bounded");
  return e;
}

const Error& ErrNilSTUNServer() {
  static const Error& e = Error::Fixed("native-direct: nil STUN server");
  return e;
}

const Error& ErrResponseHeld() {
  static const Error& e = Error::Fixed("native-direct: response held until its address proves itself");
  return e;
}

}  // namespace orbelune::engine
