// Asio's compiled part (its I/O services, reactor, error categories, TLS engine), built once here
// for the whole tree instead of in every file that includes Asio: every file is compiled with
// BOOST_ASIO_SEPARATE_COMPILATION (top CMakeLists.txt), which leaves only the declarations and the
// templates in Asio's headers.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
