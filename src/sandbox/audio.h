// Sound passthrough for the browser container: the host's PulseAudio socket
// and cookie made available inside, shared memory switched off, and the
// sound library's private libraries bound under /usr/lib/pulseaudio.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "dynlib/dynlib.h"
#include "sandbox/rivara.h"

namespace cloistra::sandbox {

// Binds the host's PulseAudio socket at RUNTIME/pulse/native, passes the
// client settings (no shared memory) and the cookie as file contents, and
// points PULSE_SERVER, PULSE_CLIENTCONFIG and PULSE_COOKIE at them. The
// host socket is PULSE_SERVER's "unix:" path, else
// $XDG_RUNTIME_DIR/pulse/native; the cookie is PULSE_COOKIE's file, else the
// first pulse/cookie of the XDG configuration directories.
// Errors: "sandbox: non-local PulseAudio not supported", "rivara: BUG:
// Couldn't determine XDG_RUNTIME_DIR", "sandbox: no PulseAudio socket",
// "sandbox: PulseAudio socket isn't an AF_LOCAL socket", or the error of
// reading the chosen cookie file. On an error nothing has been added.
Status enablePulseAudio(rivara& r);

// What appendRestrictedPulseAudio adds to the library resolution.
struct pulseAudioLibraries {
  std::vector<std::string> names;  // wanted in the container: "libpulse.so.0", then the bound files' names
  std::string hostSearchPath;      // ":" and the host's PulseAudio library directory
  std::string containerSearchPath; // ":/usr/lib/pulseaudio"
};

// Binds the 64-bit libraries of the host's PulseAudio library directory
// (the first DIR/pulseaudio of distributionDependentLibSearchPath), except
// the server's own libpulsecore, read-only under /usr/lib/pulseaudio.
// Errors: "failed to find PulseAudio libraries" when there is no such
// directory or the cache has no libpulse.so.0; a listing error.
Result<pulseAudioLibraries> appendRestrictedPulseAudio(rivara& r, const dynlib::Cache& cache);

// The same with `extraSearch` searched before the standard directories.
Result<pulseAudioLibraries> appendRestrictedPulseAudioFrom(rivara& r, const dynlib::Cache& cache,
                                                           const std::vector<std::string>& extraSearch);

}  // namespace cloistra::sandbox
