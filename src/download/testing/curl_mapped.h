// Whether libcurl is mapped into this process, for the tests that check it
// is loaded only while transfers run.
#pragma once

#include <chrono>

#include "core/mapped_testing.h"

namespace cloistra::download {

inline bool CurlMapped() { return testutil::LibraryMapped("libcurl.so"); }

// A transfer ended elsewhere gives libcurl back on its own thread just
// after it says so.
inline bool CurlUnmappedSoon() { return testutil::LibraryUnmappedWithin("libcurl.so", std::chrono::seconds(5)); }

}  // namespace cloistra::download
