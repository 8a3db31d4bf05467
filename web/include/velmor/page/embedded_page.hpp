#pragma once
// The page built into the program: its asset table and hash lists, generated at build time from
// the page's build output (web/scripts/embed.mjs).

#include "velmor/app/shell/page_assets.hpp"

namespace velmor::page {

const app::PageAssetTable& embedded_page_assets();

}  // namespace velmor::page
