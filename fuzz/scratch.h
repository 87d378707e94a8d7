// A scratch directory for fuzz targets that unpack into the file system.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzzing {

// The process's scratch directory, "NAME.XXXXXX" made once: memory-backed
// where there is such a file system, since every input makes and removes a
// tree there. Removed when the process exits, so that runs (each corpus
// replay in the test suite among them) leave no directory behind.
inline const std::string& ScratchDir(const char* name) {
  static char path[128];
  static const std::string dir = [name] {
    for (const char* root : {"/dev/shm", "/tmp"}) {
      std::snprintf(path, sizeof path, "%s/%s.XXXXXX", root, name);
      if (mkdtemp(path) != nullptr) {
        std::atexit([] {
          std::error_code ec;
          std::filesystem::remove_all(path, ec);
        });
        return std::string(path);
      }
    }
    abort();
  }();
  return dir;
}

}  // namespace fuzzing
