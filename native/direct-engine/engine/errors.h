// Fixed errors of the route engine. Each is one shared value: compare with
// platform::Is, never by message.
#pragma once

#include "platform/error.h"

namespace orbelune::engine {

const platform::Error& ErrEngineClosed();            // "native-direct: engine closed"
const platform::Error& ErrEngineBusy();              // "native-direct: engine busy"
const platform::Error& ErrRouteNotConnected();       // "native-direct: route is not connected"
const platform::Error& ErrDirectRouteUnavailable();  // "native-direct: direct route unavailable"
const platform::Error& ErrReaderNotQuiesced();       // "native-direct: probe reader did not quiesce"
const platform::Error& ErrStaleGeneration();         // "native-direct: stale generation"
const platform::Error& ErrReplayedProbe();           // "native-direct: replayed probe"
const platform::Error& ErrProbeFromWrongPeer();      // "native-direct: probe from wrong peer"
const platform::Error& ErrOnlyDescriptorStarts();    // "native-direct: only descriptor state starts a probe"
const platform::Error& ErrProbeTrainFull();          // "native-direct: bounded probe train is full"
const platform::Error& ErrResponseHeld();            // "native-direct: response held until its address proves itself"
const platform::Error& ErrSTUNServerCount();         // "native-direct: STUN server count is bounded"
const platform::Error& ErrNilSTUNServer();           // "native-direct: nil STUN server"

}  // namespace orbelune::engine
