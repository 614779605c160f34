// The administration page's four files, compiled into the executable from assets/ and served
// from memory: the page, its style sheet, its script and its icon. Each handler answers 200 with
// its one Content-Type and the whole file; the request guard adds every other header.
//
//   const Asset& page = assets::serve_index_page();   // "text/html; charset=utf-8"
#pragma once

#include <string_view>

namespace ostrevane_host::web_admin::assets {

struct Asset {
  std::string_view content_type;
  std::string_view body;
};

const Asset& serve_index_page();
const Asset& serve_favicon();
const Asset& serve_admin_css();
const Asset& serve_admin_js();

}  // namespace ostrevane_host::web_admin::assets
