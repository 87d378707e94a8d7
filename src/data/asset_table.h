// The generated asset table, linked in from one of the asset-table libraries
// (the default deployment or the test deployment).
#pragma once

#include <cstddef>

namespace cloistra::data::detail {

struct AssetEntry {
  const char* name;
  const unsigned char* gz;  // one gzip member
  std::size_t size;
};

extern const AssetEntry kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

}  // namespace cloistra::data::detail
