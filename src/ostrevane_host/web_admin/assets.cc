/*
 * Pairs each embedded file with its content type and hands out the same constant object on every
 * call, so no text is copied.
 */
#include "ostrevane_host/web_admin/assets.h"

namespace ostrevane_host::web_admin::assets {

// Defined in the source that the build generates from assets/.
extern const std::string_view INDEX_HTML;
extern const std::string_view FAVICON_SVG;
extern const std::string_view ADMIN_CSS;
extern const std::string_view ADMIN_JS;

const Asset& serve_index_page() {
  // A function-local static reads INDEX_HTML at the first call, not during start-up, when
  // initialisation order across source files is unspecified.
  static const Asset asset{"text/html; charset=utf-8", INDEX_HTML};
  return asset;
}
const Asset& serve_favicon() {
  static const Asset asset{"image/svg+xml", FAVICON_SVG};
  return asset;
}
const Asset& serve_admin_css() {
  static const Asset asset{"text/css", ADMIN_CSS};
  return asset;
}
const Asset& serve_admin_js() {
  static const Asset asset{"application/javascript", ADMIN_JS};
  return asset;
}

}  // namespace ostrevane_host::web_admin::assets
