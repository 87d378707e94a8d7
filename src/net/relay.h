// The byte relay between two connected stream sockets.
#pragma once

namespace cloistra::net {

// Relays bytes both ways on the calling thread until either direction ends,
// then shuts both connections down; the caller still owns and closes them.
// Both directions go from one poll loop while they carry little; a
// direction that has carried a lot goes on as a blocking splice(2) copy,
// which moves pages without copying them through this process (both
// sockets are blocking then).
void Relay(int a, int b);

}  // namespace cloistra::net
