// The page's script loader: it runs once the document is parsed and marks the page as started.
// The administration page script that signs in and follows the host status takes its place.
"use strict";
(function start() {
  document.documentElement.dataset.adminScript = "loaded";
})();
