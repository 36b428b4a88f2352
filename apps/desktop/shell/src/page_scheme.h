#pragma once
// The page's origin: the custom scheme "tervox" with the one host "app",
// registered secure and CORS-enabled, so that module scripts load from it.
// Every request is answered from the packed page table through the resolver
// (tervox/page_files), with the content type of the served file and, for the
// document, the content security policy as a response header. A stylesheet
// is answered once no script is being read (see page_scheme.cpp).

#include <webkit2/webkit2.h>

#include <string_view>

#include "tervox/page_files/page_table.h"

namespace tervox::shell {

inline constexpr std::string_view kPageScheme = "tervox";
// The page's origin and the URI of its document.
inline constexpr std::string_view kPageOrigin = "tervox://app";
inline constexpr std::string_view kPageUri = "tervox://app/index.html";

// Whether `uri` lies in the page's origin (scheme and host exactly).
bool is_page_uri(std::string_view uri);

// Registers the scheme on `context`, served from `table` (which must
// outlive the context).
void register_page_scheme(WebKitWebContext* context, const page_files::PageTable& table);

}  // namespace tervox::shell
