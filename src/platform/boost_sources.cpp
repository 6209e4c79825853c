// Boost.JSON and Boost.URL compiled into the device executable from their own sources. Debian's
// static libraries hold each one in a single object whose code is one section, which the link
// keeps whole; compiled here, a function of theirs is dropped when nothing calls it.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
