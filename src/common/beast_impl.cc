// Beast's compiled part (the HTTP parser's and the header fields' tables, the WebSocket framing
// helpers, its error categories), built once here for the whole tree instead of in every file that
// includes Beast (BOOST_BEAST_SEPARATE_COMPILATION, top CMakeLists.txt).
#include <boost/beast/src.hpp>
