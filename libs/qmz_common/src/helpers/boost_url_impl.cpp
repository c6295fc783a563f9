// Boost.URL compiled once, here, for every user of the library (no separate
// Boost.URL library is installed).
#include <boost/url/src.hpp>
