// The segment updater's side of "meta.json". Writing the meta file is shared
// with index creation, which sits below the indexer, so the function lives in
// the index module and is named here for the updater.
#pragma once

#include "kestrix/index/index.h"

namespace kestrix::indexer {

using index::save_metas;

}  // namespace kestrix::indexer
