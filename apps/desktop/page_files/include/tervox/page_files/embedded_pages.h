#pragma once
// The page files of this build: the table that the packer wrote from the
// page folder when the program was built (library tervox_embedded_pages).

#include "tervox/page_files/page_table.h"

namespace tervox::page_files {

const PageTable& embedded_pages();

}  // namespace tervox::page_files
